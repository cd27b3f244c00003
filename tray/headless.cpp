// The tray mode without a notification area: the worker runs as on Windows,
// each snapshot's tooltip text is printed as one line, and Ctrl+C ends it.

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "platform/blocking.hpp"
#include "platform/log.hpp"
#include "platform/interrupt.hpp"
#include "tray/run_tray.hpp"
#include "tray/ui_model.hpp"
#include "tray/worker.hpp"

namespace orvantis::tray {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

void print_pending(const TrayWorkerHandle& worker) {
  while (auto state = worker.try_take())
    log::print_notice("orvantis_cli::tray", tooltip_text(state->status, state->paused) + "\n");
}

}  // namespace

asio::awaitable<Status> run_tray(config::ControlAuth auth) {
  // Watching before the worker starts, so that a Ctrl+C during the start
  // still ends newt cleanly right after.
  Signal shutdown;
  InterruptWatcher watcher(co_await asio::this_coro::executor, "\n[Orvantis] Đang tắt tiến trình newt an toàn...\n",
                           shutdown);
  // Starting blocks until newt is ready and the first grant is in.
  auto start = [auth] { return start_tray_worker(auth); };
  auto started = co_await platform::run_blocking(start);
  if (!started) co_return std::move(started).error();
  auto worker = std::make_shared<TrayWorkerHandle>(std::move(started->handle));

  while (!shutdown.raised()) {
    print_pending(*worker);
    if (worker->ended()) {
      co_await shutdown.wait();  // nothing more will come; the last line stands
      break;
    }
    auto pending = worker->snapshot_pending();
    auto interrupted = shutdown.wait();
    co_await (std::move(pending) || std::move(interrupted));
  }
  worker->send(TrayCommand::Shutdown);
  auto join = [worker] {
    worker->join();
    return true;
  };
  co_await platform::run_blocking(join);
  print_pending(*worker);
  co_return Status{};
}

}  // namespace orvantis::tray
