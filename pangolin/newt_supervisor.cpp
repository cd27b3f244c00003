#include "pangolin/newt_supervisor.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "pangolin/newt_child.hpp"
#include "pangolin/newt_output.hpp"
#include "platform/spawn.hpp"
#include "platform/backoff.hpp"
#include "platform/interrupt.hpp"

namespace orvantis::pangolin {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using platform::sleep_for;
using std::chrono::milliseconds;

struct RunEnd {
  bool stopped = false;
  std::string reason;  // why newt ended, when not stopped
};

// An error while waiting becomes a text too, so the callers treat it as the end of the run.
asio::awaitable<std::string> wait_exit(NewtChild& child) {
  auto waiting = wait_newt_exit(child);
  const auto status = co_await std::move(waiting);
  if (!status) co_return "lỗi theo dõi tiến trình newt: " + status.error().message();
  co_return "newt thoát bất ngờ (" + *status + ")";
}

asio::awaitable<RunEnd> stop_child(NewtChild& child) {
  supervisor_log().info("nhận tín hiệu dừng; đang tắt tiến trình newt");
  ask_newt_to_end(child);
  auto exiting = wait_exit(child);
  auto grace = sleep_for(kStopGrace);
  // Whichever finishes first cancels the other. Index 1 means the grace period ran out with newt
  // still running, so it is then forced to end.
  auto first = co_await (std::move(exiting) || std::move(grace));
  if (first.index() == 1) force_newt_end(child);
  co_return RunEnd{true, {}};
}

// Until newt exits or the stop signal is raised; marks it connected after 3 s up.
asio::awaitable<RunEnd> watch_child(NewtChild& child, Signal stop, StatusFeed status) {
  bool up_timer = true;
  // Runs at most twice: once with the three-second timer and, if that fires, once without it. Each
  // round needs a new exit wait because the timer's win cancelled the last one.
  for (;;) {
    auto stopping = stop.wait();
    auto exiting = wait_exit(child);
    if (!up_timer) {
      auto first = co_await (std::move(stopping) || std::move(exiting));
      if (first.index() == 0) co_return co_await stop_child(child);
      co_return RunEnd{false, std::get<1>(std::move(first))};
    }
    auto up = sleep_for(kUpForConnected);
    // The index follows the order of the operands: 0 is stop, 1 the timer, 2 newt's exit.
    auto first = co_await (std::move(stopping) || std::move(up) || std::move(exiting));
    if (first.index() == 0) co_return co_await stop_child(child);
    if (first.index() == 2) co_return RunEnd{false, std::get<2>(std::move(first))};
    up_timer = false;
    // A milestone line may have set the status already, so only Starting is changed.
    if (status.get().kind == NewtStatus::Kind::Starting) status.set(NewtStatus::connected());
  }
}

// Both readers, then idle: only the watcher decides when a run is over.
asio::awaitable<void> read_outputs(NewtChild& child, std::string secret, StatusFeed status) {
  auto out = read_newt_output(child.out, secret, newt_stdout_log(), status);
  auto err = read_newt_output(child.err, secret, newt_stderr_log(), status);
  co_await (std::move(out) && std::move(err));
  // Nothing raises this local signal, so the coroutine idles until run_once cancels it. If it
  // returned when the pipes closed, run_once would end the run while newt might still be alive.
  Signal never;
  co_await never.wait();
}

asio::awaitable<RunEnd> run_once(NewtChild& child, const SupervisorConfig& config, Signal stop, StatusFeed status) {
  auto watching = watch_child(child, stop, status);
  auto reading = read_outputs(child, config.grant.newt_secret, status);
  // The watcher's result ends the run and cancels the readers.
  auto first = co_await (std::move(watching) || std::move(reading));
  if (first.index() == 0) co_return std::get<0>(std::move(first));
  co_return RunEnd{};
}

// Rounds down: 1500 ms is shown as "1".
std::string whole_seconds(milliseconds d) { return std::to_string(d.count() / 1000); }

}  // namespace

const log::Target& supervisor_log() {
  static const log::Target target("orvantis_cli::newt_supervisor");
  return target;
}

asio::awaitable<void> run_newt_supervisor(SupervisorConfig config, Signal stop, StatusFeed status,
                                          platform::Clock clock) {
  auto ex = co_await asio::this_coro::executor;
  platform::Backoff backoff({kFirstDelay, kMaxDelay, kLongRun});
  for (;;) {
    if (stop.raised()) break;
    status.set(NewtStatus::starting());
    const auto started = clock.now();
    auto child = spawn_newt(ex, config);
    milliseconds delay{};
    if (!child) {
      const std::string message = "không thể khởi chạy newt: " + child.error().message();
      supervisor_log().warn(message);
      status.set(NewtStatus::retrying(message));
      // newt never ran, so the run length passed on is zero.
      delay = backoff.next_wait(milliseconds(0));
    } else {
      const RunEnd end = co_await run_once(**child, config, stop, status);
      // Replacing the value destroys the NewtChild now, before the delay, so the old newt can't
      // overlap the next one.
      child = Error();  // reaped, or killed now
      // A stop raised while newt was exiting by itself also ends the loop, with no retry reported.
      if (end.stopped || stop.raised()) break;
      delay = backoff.next_wait(std::chrono::duration_cast<milliseconds>(clock.now() - started));
      supervisor_log().warn(end.reason + "; sẽ tự kết nối lại", {{"retry_in_secs", whole_seconds(delay)}});
      status.set(NewtStatus::retrying(end.reason));
    }
    auto sleeping = clock.sleep(delay);
    auto stopping = stop.wait();
    // A stop cuts the delay short, so ending does not have to wait for the backoff.
    co_await (std::move(sleeping) || std::move(stopping));
    if (stop.raised()) break;
    // Reached only when the delay ran to its end without a stop.
    backoff.waited();
  }
  // All breaks of the loop lead here, whether stop came before a start, during a run or during a
  // delay.
  status.set(NewtStatus::stopped());
}

SupervisorHandle start_newt_supervisor(const asio::any_io_executor& ex, SupervisorConfig config) {
  return start_newt_supervisor(ex, std::move(config), platform::Clock::real());
}

SupervisorHandle start_newt_supervisor(const asio::any_io_executor& ex, SupervisorConfig config,
                                       platform::Clock clock) {
  SupervisorHandle handle{Signal{}, StatusFeed{NewtStatus::starting()}, Signal{}};
  asio::co_spawn(asio::make_strand(ex),
                 run_newt_supervisor(std::move(config), handle.stop, handle.status, std::move(clock)),
                 [finished = handle.finished](const std::exception_ptr& failure) mutable {
                   platform::log_task_failure("newt supervisor")(failure);
                   finished.raise();
                 });
  return handle;
}

asio::awaitable<Status> run_newt_until_interrupted(SupervisorConfig config) {
  auto ex = co_await asio::this_coro::executor;
  Signal stop;
  StatusFeed status{NewtStatus::starting()};
  // Shares `stop` with the supervisor and stays in scope until the supervisor has returned.
  InterruptWatcher watcher(ex, "\n[Orvantis] Đang tắt tiến trình newt an toàn...\n", stop);
  auto supervisor = run_newt_supervisor(std::move(config), stop, status, platform::Clock::real());
  auto strand = asio::make_strand(ex);
  // Moves the supervisor onto its own strand while this coroutine waits on the caller's executor;
  // an exception from it is rethrown here.
  co_await asio::co_spawn(strand, std::move(supervisor), asio::use_awaitable);
  co_return Status{};
}

}  // namespace orvantis::pangolin
