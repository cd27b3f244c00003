/*
 * Builds a configuration from the request, awaits the update run and prints its outcome as JSON or
 * text; both error exits come before the print, so a failed run prints nothing here.
 */
#include "updater/command.hpp"

#include "platform/console.hpp"
#include "updater/run.hpp"

namespace orvantis::updater {

boost::asio::awaitable<Status> run_update_command(UpdateRequest request) {
  auto config = build_updater_config(request.base_url, request.check, request.force);
  if (!config) co_return std::move(config).error();
  UpdaterConfig chosen = std::move(*config);
  auto outcome = co_await run_update(std::move(chosen));
  if (!outcome) co_return std::move(outcome).error();
  console::out(request.json ? outcome_json(*outcome) : outcome_text(*outcome));
  co_return Status{};
}

}  // namespace orvantis::updater
