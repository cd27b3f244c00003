#pragma once
// SIGHUP, the usual "read your configuration again", for as long as the
// watcher lives (Unix; on Windows, which has no such signal, it does nothing).

#include <boost/asio/any_io_executor.hpp>

#include <functional>
#include <memory>

namespace orvantis {

class HangupWatcher {
 public:
  HangupWatcher(const boost::asio::any_io_executor& ex, std::function<void()> on_hangup);
  ~HangupWatcher();
  HangupWatcher(const HangupWatcher&) = delete;
  HangupWatcher& operator=(const HangupWatcher&) = delete;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace orvantis
