/*
 * Runs the tray's background thread: it sets up newt and the grant, then loops over commands,
 * supervisor status changes and refresh ticks until told to stop. start_tray_worker waits on a
 * promise for the outcome of the setup; afterwards the two sides meet in the queues of
 * WorkerChannels, commands going in and TrayState snapshots coming out. The loop's coroutines
 * share one strand, so its members need no lock. Closing the command queue ends the loop, and the
 * states queue is closed after it.
 */
#include "tray/worker.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <future>

#if defined(__linux__)
#include <pthread.h>
#endif

#include "control/api.hpp"
#include "pangolin/newt_embed.hpp"
#include "pangolin/newt_supervisor.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "tray/queue.hpp"

namespace orvantis::tray {

// Held by shared_ptr on both sides, so the queues outlive whichever of handle and thread goes
// first.
struct WorkerChannels {
  Queue<TrayCommand> commands;
  Queue<TrayState> states;
};

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using pangolin::NewtStatus;

const log::Target& worker_log() {
  static const log::Target target("orvantis_cli::tray::worker");
  return target;
}

// The name becomes "orvantis-tray-w" on Linux, where a longer one would be refused, not cut.
// Elsewhere this does nothing.
void name_this_thread() {
#if defined(__linux__)
  // Linux keeps at most 15 characters of a thread name.
  pthread_setname_np(pthread_self(), std::string("orvantis-tray-worker").substr(0, 15).c_str());
#endif
}

struct Prepared {
  std::filesystem::path newt_path;
  control::NewtGrant grant;
};

asio::awaitable<Result<std::filesystem::path>> prepare_newt(const WorkerOptions& options) {
  if (options.prepare_newt) return options.prepare_newt();
  return pangolin::ensure_newt_executable();
}

asio::awaitable<Result<Prepared>> initialise(config::ControlAuth auth, WorkerOptions options) {
  auto newt = co_await prepare_newt(options);
  if (!newt) co_return std::move(newt).error();
  auto grant = co_await control::fetch_newt_grant(auth);
  if (!grant) co_return std::move(grant).error();
  co_return Prepared{std::move(*newt), std::move(*grant)};
}

// Tunnels are left out on purpose: a changed list needs a new snapshot, not a restart of newt.
bool credentials_differ(const control::NewtGrant& a, const control::NewtGrant& b) {
  return a.endpoint != b.endpoint || a.newt_id != b.newt_id || a.newt_secret != b.newt_secret;
}

// supervisor_ is empty while paused, and briefly between a stop and the next start; code that
// reads its status has to check for that.
class MainLoop {
 public:
  MainLoop(config::ControlAuth auth, WorkerOptions options, Prepared prepared, WorkerChannels& channels,
           asio::any_io_executor ex)
      : auth_(std::move(auth)), options_(std::move(options)), newt_path_(std::move(prepared.newt_path)),
        grant_(std::move(prepared.grant)), channels_(channels), ex_(std::move(ex)) {}

  asio::awaitable<void> run() {
    start_supervisor();
    next_tick_ = clock_.now();  // the first refresh is due at once
    for (;;) {
      const Event event = co_await next_event();
      if (event == Event::Command) {
        // A closed queue also wakes the wait but has nothing to pop, so it ends the loop just as
        // Shutdown does.
        const auto command = channels_.commands.try_pop();
        if (!command || *command == TrayCommand::Shutdown) break;
        co_await toggle_pause();
      } else if (event == Event::Status) {
        publish_status();
      } else {
        // Counted from the previous due time, so the schedule does not drift. If the refresh due
        // at 30 s ends at 95 s, those of 60 s and 90 s follow at once and the next waits until 120
        // s.
        next_tick_ += options_.refresh_period;  // missed ticks come back to back
        co_await refresh();
      }
    }
    co_await stop_supervisor();
  }

 private:
  enum class Event { Command, Status, Tick };

  // The first of: a command (or the queue closing), a new newt status, the
  // refresh tick. The losers keep what they were waiting for.
  asio::awaitable<Event> next_event() {
    auto command = channels_.commands.wait();
    auto tick = sleep_until(next_tick_);
    // While paused there is no status to wait for, but ticks go on and keep the grant fresh.
    if (!supervisor_) {
      auto first = co_await (std::move(command) || std::move(tick));
      co_return first.index() == 0 ? Event::Command : Event::Tick;
    }
    auto status = supervisor_->status.changed_since(status_seen_);
    auto first = co_await (std::move(command) || std::move(status) || std::move(tick));
    // Must list the events in the order of the operands above, as index() is the position of the
    // winner.
    static constexpr Event kEvents[] = {Event::Command, Event::Status, Event::Tick};
    co_return kEvents[first.index()];
  }

  asio::awaitable<void> sleep_until(platform::Clock::TimePoint when) {
    // Rounded up so that the tick is not early: with 0.4 ms left this sleeps 1 ms, where
    // truncation would give 0 and return at once.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(when - clock_.now());
    if (left.count() > 0) co_await clock_.sleep(left);
  }

  void publish(NewtStatus status) { channels_.states.push(TrayState{grant_.tunnels, std::move(status), paused_}); }

  void publish_status() {
    // The version is noted before the value is read, so a change in between would be reported
    // again rather than lost.
    status_seen_ = supervisor_->status.version();
    publish(supervisor_->status.get());
  }

  void start_supervisor() {
    supervisor_ = pangolin::start_newt_supervisor(ex_, {newt_path_, grant_});
    status_seen_ = supervisor_->status.version();
    publish(NewtStatus::starting());
  }

  // Raises the stop signal and waits, up to the deadline, for the supervisor to end.
  asio::awaitable<void> stop_supervisor() {
    if (!supervisor_) co_return;
    supervisor_->stop.raise();
    auto finished = supervisor_->finished.wait();
    auto deadline = clock_.sleep(options_.stop_deadline);
    // Whichever comes first, the handle is dropped below, so a supervisor that overruns the
    // deadline cannot hold up a pause, a restart or the exit.
    co_await (std::move(finished) || std::move(deadline));
    supervisor_.reset();
  }

  asio::awaitable<void> toggle_pause() {
    paused_ = !paused_;
    if (paused_) {
      co_await stop_supervisor();
      // Sent by hand, because the supervisor whose status could have been read is gone.
      publish(NewtStatus::stopped());
      co_return;
    }
    auto fresh = co_await control::fetch_newt_grant(auth_);
    if (fresh) grant_ = std::move(*fresh);  // else the last grant serves
    start_supervisor();
  }

  asio::awaitable<void> refresh() {
    auto fresh = co_await control::fetch_newt_grant(auth_);
    if (!fresh) {
      worker_log().warn("không làm mới được Pangolin grant: " + fresh.error().message());
      co_return;
    }
    // Both comparisons need the old grant, so they come before the move. While paused, new
    // credentials are just stored, and a later resume can start with them.
    const bool restart = credentials_differ(grant_, *fresh) && !paused_;
    const bool tunnels_changed = grant_.tunnels != fresh->tunnels;
    grant_ = std::move(*fresh);
    if (restart) {
      worker_log().info("phát hiện Newt grant mới; khởi động lại newt supervisor");
      co_await stop_supervisor();
      // This publishes a snapshot with the new grant's tunnels, so a tunnel change that comes with
      // new credentials needs no second one.
      start_supervisor();
    } else if (tunnels_changed) {
      publish(supervisor_ ? supervisor_->status.get() : NewtStatus::stopped());
    }
  }

  config::ControlAuth auth_;
  WorkerOptions options_;
  std::filesystem::path newt_path_;
  control::NewtGrant grant_;
  WorkerChannels& channels_;
  asio::any_io_executor ex_;
  bool paused_ = false;
  std::optional<pangolin::SupervisorHandle> supervisor_;
  std::uint64_t status_seen_ = 0;
  // Reads options_, which therefore has to stay declared above it: members are initialised in
  // order of declaration.
  platform::Clock clock_ = options_.clock ? *options_.clock : platform::Clock::real();
  platform::Clock::TimePoint next_tick_;
};

asio::awaitable<void> run_main_loop(config::ControlAuth auth, WorkerOptions options, Prepared prepared,
                                    WorkerChannels& channels) {
  // This is the worker's strand; the loop passes it on to each supervisor it starts.
  auto ex = co_await asio::this_coro::executor;
  MainLoop loop(std::move(auth), std::move(options), std::move(prepared), channels, ex);
  co_await loop.run();
}

// False when initialisation failed (reported through `init`).
bool run_worker(platform::Runtime& runtime, WorkerChannels& channels, std::promise<Result<control::NewtGrant>> init,
                config::ControlAuth auth, WorkerOptions options) {
  // One strand for the whole worker: the branches of a "first of" wait never run at once.
  const auto strand = runtime.strand();
  // auth and options are copied here because the main loop needs them again.
  auto prepared = runtime.block_on(initialise(auth, options), strand);
  if (!prepared) {
    init.set_value(std::move(prepared).error());
    return false;
  }
  // Lets start_tray_worker return. The grant is copied, since prepared moves on into the main
  // loop.
  init.set_value(prepared->grant);
  runtime.block_on(run_main_loop(std::move(auth), std::move(options), std::move(*prepared), channels), strand);
  return true;
}

void worker_thread(const std::shared_ptr<WorkerChannels>& channels, std::promise<Result<control::NewtGrant>> init,
                   config::ControlAuth auth, WorkerOptions options) {
  name_this_thread();
  std::unique_ptr<platform::Runtime> runtime;
  try {
    runtime = std::make_unique<platform::Runtime>(platform::Runtime::Options{.threads = 2});
  } catch (const std::exception& e) {
    init.set_value(Error(e.what()));
    return;
  }
  // Read before options is moved into run_worker.
  const auto grace = options.runtime_grace;
  if (run_worker(*runtime, *channels, std::move(init), std::move(auth), std::move(options))) runtime->shut_down(grace);
  // Closed last, so ended() turns true only after the final snapshot has been pushed and taken.
  channels->states.close();
}

}  // namespace

TrayWorkerHandle::TrayWorkerHandle(std::shared_ptr<WorkerChannels> channels, std::thread thread)
    : channels_(std::move(channels)), thread_(std::move(thread)) {}

TrayWorkerHandle::TrayWorkerHandle(TrayWorkerHandle&&) noexcept = default;

TrayWorkerHandle::~TrayWorkerHandle() {
  // Without this the join below could wait forever on a loop that has had no Shutdown. A
  // moved-from handle has neither channels nor a joinable thread, so nothing happens for it.
  if (channels_) channels_->commands.close();
  join();
}

void TrayWorkerHandle::send(TrayCommand command) const { channels_->commands.push(command); }

std::optional<TrayState> TrayWorkerHandle::try_take() const { return channels_->states.try_pop(); }

asio::awaitable<void> TrayWorkerHandle::snapshot_pending() const { return channels_->states.wait(); }

bool TrayWorkerHandle::ended() const { return channels_->states.drained(); }

void TrayWorkerHandle::join() {
  // The check makes a second call harmless, as when the destructor follows an explicit join().
  if (thread_.joinable()) thread_.join();
}

Result<TrayWorkerStart> start_tray_worker(config::ControlAuth auth, WorkerOptions options) {
  auto channels = std::make_shared<WorkerChannels>();
  std::promise<Result<control::NewtGrant>> init;
  auto reported = init.get_future();
  std::thread thread;
  try {
    thread = std::thread(worker_thread, channels, std::move(init), std::move(auth), std::move(options));
  } catch (const std::system_error& e) {
    return Error(e.what());
  }
  std::optional<Result<control::NewtGrant>> first;
  try {
    // get() throws future_error if the thread drops the promise without setting it; the caller
    // then receives an ordinary error.
    first.emplace(reported.get());
  } catch (const std::future_error&) {
    first.emplace(Error("luồng khởi tạo System Tray dừng đột ngột"));
  }
  if (!*first) {
    // The thread is already on its way out, but destroying a joinable std::thread would terminate
    // the program.
    thread.join();
    return std::move(*first).error();
  }
  return TrayWorkerStart{TrayWorkerHandle(std::move(channels), std::move(thread)), std::move(**first)};
}

}  // namespace orvantis::tray
