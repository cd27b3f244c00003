#pragma once
// The tray worker: a thread of its own that prepares newt, fetches the
// Pangolin grant, keeps newt running with it, refreshes the grant every 30 s
// and reports a TrayState after every change. The user interface talks to it
// only through the handle's queues.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "config/credentials.hpp"
#include "control/records.hpp"
#include "platform/clock.hpp"
#include "platform/error.hpp"
#include "tray/state.hpp"

namespace orvantis::tray {

struct WorkerOptions {
  std::chrono::milliseconds refresh_period{30'000};
  std::chrono::milliseconds stop_deadline{4'000};  // for a supervisor to end
  std::chrono::milliseconds runtime_grace{2'000};  // for leftover tasks at the end
  // Empty: the real steady clock and timers.
  std::optional<platform::Clock> clock;
  // Empty: the carried newt, written out where it belongs.
  std::function<boost::asio::awaitable<Result<std::filesystem::path>>()> prepare_newt;
};

struct WorkerChannels;

class TrayWorkerHandle {
 public:
  TrayWorkerHandle(std::shared_ptr<WorkerChannels> channels, std::thread thread);
  TrayWorkerHandle(TrayWorkerHandle&&) noexcept;
  TrayWorkerHandle& operator=(TrayWorkerHandle&&) = delete;
  // Closes the command queue, which ends the worker, and waits for it.
  ~TrayWorkerHandle();

  // Never blocks; ignored once the worker has gone.
  void send(TrayCommand command) const;
  // The next pending snapshot, if any; never blocks.
  std::optional<TrayState> try_take() const;
  // Completes when a snapshot is pending or the worker has ended.
  boost::asio::awaitable<void> snapshot_pending() const;
  // The worker has ended: no snapshot will follow the pending ones.
  bool ended() const;
  // Waits for the worker thread to end.
  void join();

 private:
  std::shared_ptr<WorkerChannels> channels_;
  std::thread thread_;
};

struct TrayWorkerStart {
  TrayWorkerHandle handle;
  control::NewtGrant grant;
};

// Blocks until the worker has prepared newt and fetched the first grant;
// returns the worker's error unchanged when either fails.
Result<TrayWorkerStart> start_tray_worker(config::ControlAuth auth, WorkerOptions options = {});

}  // namespace orvantis::tray
