#pragma once
// Ctrl+C watcher for long-running modes: on the first interrupt it prints the
// mode's message and raises the shutdown signal. Installed only while alive.

#include <boost/asio/any_io_executor.hpp>

#include <memory>
#include <string>

#include "platform/change_feed.hpp"

namespace orvantis {

class InterruptWatcher {
 public:
  InterruptWatcher(const boost::asio::any_io_executor& ex, std::string message, Signal shutdown);
  ~InterruptWatcher();
  InterruptWatcher(const InterruptWatcher&) = delete;
  InterruptWatcher& operator=(const InterruptWatcher&) = delete;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace orvantis
