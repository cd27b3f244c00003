#include "cli/entry.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdlib>
#include <iostream>
#include <sstream>
#include <thread>

#include "cli/dispatch.hpp"
#include "config/credentials.hpp"
#include "platform/connection_loop.hpp"
#include "platform/console.hpp"
#include "platform/limits.hpp"
#include "platform/log.hpp"
#include "platform/startup.hpp"
#include "updater/auto_update.hpp"

namespace orvantis::cli {
namespace {

void init_logging() {
  const char* no_color = std::getenv("NO_COLOR");
  const bool color = no_color == nullptr || *no_color == '\0';
  log::init(std::getenv("SPDLOG_LEVEL"), color);
}

// A multi-threaded runtime: one io_context run by a pool of threads, plus a
// loop and thread of its own for the Edge connection (see connection_loop.hpp).
class Runtime {
 public:
  Runtime() : guard_(io_.get_executor()), connection_guard_(connection_io_.get_executor()) {
    const unsigned n = std::max(2u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < n; ++i) threads_.emplace_back([this] { io_.run(); });
    threads_.emplace_back([this] { connection_io_.run(); });
    platform::set_connection_loop(connection_io_.get_executor());
  }
  ~Runtime() {
    // Pending tasks (a background update check, say) are abandoned, not awaited.
    io_.stop();
    connection_io_.stop();
    for (auto& t : threads_) t.join();
  }
  boost::asio::io_context& io() { return io_; }

 private:
  // Stopped at the end but never freed: a blocking-pool thread (an HTTP call
  // still running) may yet post its result to them; the process exits right after.
  boost::asio::io_context& io_ = *new boost::asio::io_context();
  boost::asio::io_context& connection_io_ = *new boost::asio::io_context(1);
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> connection_guard_;
  std::vector<std::thread> threads_;
};

}  // namespace

int run_process(int argc, char** argv) {
  std::unique_ptr<Runtime> runtime;
  try {
    runtime = std::make_unique<Runtime>();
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

  const std::filesystem::path creds_path = cli.creds_file ? *cli.creds_file : config::default_credentials_path();
  const bool is_update = cli.command && std::holds_alternative<command::Update>(*cli.command);
  if (!is_update) updater::start_background_update_check(runtime->io().get_executor());

  auto done = boost::asio::co_spawn(runtime->io(), dispatch_command(std::move(cli), creds_path),
                                    boost::asio::use_future);
  Status status = done.get();
  runtime.reset();
  updater::finish_background_update_check();
  if (!status) {
    console::err(format_final_error(status.error()));
    return 1;
  }
  return 0;
}

}  // namespace orvantis::cli
