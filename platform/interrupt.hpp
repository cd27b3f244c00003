#pragma once
// Interrupt watcher for long-running modes: Ctrl+C, SIGTERM (what service
// managers and containers send) and, on Windows, the console's close, log-off
// and shutdown events. On the first it prints the mode's message and raises
// the shutdown signal; on the second it raises `hurry` (stop waiting for work
// in flight), when the mode has one; later ones (without `hurry`, the second
// already) get the system's default. Installed only while alive.

#include <boost/asio/any_io_executor.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/change_feed.hpp"

namespace orvantis {

class InterruptWatcher {
 public:
  InterruptWatcher(const boost::asio::any_io_executor& ex, std::string message, Signal shutdown,
                   std::optional<Signal> hurry = std::nullopt);
  ~InterruptWatcher();
  InterruptWatcher(const InterruptWatcher&) = delete;
  InterruptWatcher& operator=(const InterruptWatcher&) = delete;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

namespace platform {
// Windows: `on_close` runs (on another thread) for the console's close, log-off
// and shutdown events, and the event waits for the process to end by itself
// for a while; an empty function removes the handler. Elsewhere it does nothing.
void watch_console_close(std::function<void()> on_close);
}  // namespace platform

}  // namespace orvantis
