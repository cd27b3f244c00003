#include "updater/command.hpp"

#include "platform/console.hpp"
#include "updater/run.hpp"

namespace orvantis::updater {
namespace {

// With --json a failure is a JSON document on standard output too, for
// scripts; the final error on standard error and the status stay.
Error reported(const UpdateRequest& request, Error error) {
  if (request.json) console::out(error_json(error));
  return error;
}

}  // namespace

boost::asio::awaitable<Status> run_update_command(UpdateRequest request) {
  auto config = build_updater_config(request.base_url, request.check, request.force);
  if (!config) co_return reported(request, std::move(config).error());
  UpdaterConfig chosen = std::move(*config);
  auto outcome = co_await run_update(std::move(chosen));
  if (!outcome) co_return reported(request, std::move(outcome).error());
  console::out(request.json ? outcome_json(*outcome) : outcome_text(*outcome));
  co_return Status{};
}

}  // namespace orvantis::updater
