#include "cli/entry.hpp"

#include <cstdlib>
#include <iostream>
#include <sstream>

#include "cli/args.hpp"
#include "cli/dispatch.hpp"
#include "cli/token_source.hpp"
#include "config/credentials.hpp"
#include "net/proxy.hpp"
#include "platform/console.hpp"
#include "platform/limits.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "platform/startup.hpp"
#include "updater/auto_update.hpp"

namespace orvantis::cli {
namespace {

void init_logging(log::Format format = log::Format::Text) {
  const char* no_color = std::getenv("NO_COLOR");
  const bool color = no_color == nullptr || *no_color == '\0';
  log::init(std::getenv("SPDLOG_LEVEL"), color, format);
}

// `update` checks by itself; `up --check` and `status` promise no network; `diagnose`
// makes only the calls it reports; `hash-password` makes none.
bool wants_update_check(const Cli& cli) {
  if (!cli.command) return true;
  if (std::holds_alternative<command::Update>(*cli.command)) return false;
  if (std::holds_alternative<command::Diagnose>(*cli.command)) return false;
  if (std::holds_alternative<command::Status>(*cli.command)) return false;  // a local query only
  if (std::holds_alternative<command::HashPassword>(*cli.command)) return false;
  const auto* up = std::get_if<command::Up>(&*cli.command);
  return up == nullptr || !up->check;
}

}  // namespace

int run_process(int argc, char** argv) {
  std::unique_ptr<platform::Runtime> runtime;
  try {
    runtime = std::make_unique<platform::Runtime>(platform::Runtime::Options{.connection_loop = true});
  } catch (const std::exception& e) {
    console::err(std::string("Failed building the Runtime: ") + e.what() + "\n");
    return 101;
  }

  platform::prepare_console();
  init_logging();
  platform::raise_open_file_limit();

  std::vector<std::string> args = platform::program_arguments(argc, argv);
  std::ostringstream out, err;
  ParseOutcome parsed = parse_cli(args, out, err);
  console::out(out.str());
  console::err(err.str());
  if (!parsed.cli) return parsed.exit_code;
  Cli cli = std::move(*parsed.cli);
  if (cli.log_format != log::Format::Text) init_logging(cli.log_format);

  if (auto read = read_token_sources(cli); !read) {
    console::err(format_final_error(read.error()));
    return 1;
  }
  if (cli.proxy) net::set_process_proxy_setting(*net::parse_proxy_setting(*cli.proxy));  // checked by parse_cli
  const std::filesystem::path creds_path = cli.creds_file ? *cli.creds_file : config::default_credentials_path();
  if (wants_update_check(cli)) updater::start_background_update_check(runtime->executor());

  // On a strand: the branches of a "first of" wait never run at once with the
  // task that awaits them.
  Status status = runtime->block_on(dispatch_command(std::move(cli), creds_path), runtime->strand());
  // Tasks still pending (a background update check, a closing connection) are
  // abandoned, not awaited; an update check no longer swaps the executable.
  updater::finish_background_update_check();
  runtime.reset();
  if (!status) {
    console::err(format_final_error(status.error()));
    return 1;
  }
  return 0;
}

}  // namespace orvantis::cli
