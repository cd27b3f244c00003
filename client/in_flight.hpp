#pragma once
// The streams of one connection that are still being served, so that a
// graceful stop can wait for them to finish.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <mutex>

#include "platform/change_feed.hpp"

namespace orvantis::client {

class InFlight : public std::enable_shared_from_this<InFlight> {
 public:
  // Counts one stream until the returned handle goes.
  std::shared_ptr<void> enter() {
    change(+1);
    return {nullptr, [self = shared_from_this()](void*) { self->change(-1); }};
  }
  std::size_t count() const { return feed_.get(); }
  // Completes when no stream is left.
  boost::asio::awaitable<void> idle() const {
    co_await feed_.wait_for([](const std::size_t& n) { return n == 0; });
  }

 private:
  void change(int delta) {
    std::lock_guard lock(mutex_);
    count_ = delta > 0 ? count_ + 1 : count_ - 1;
    feed_.set(count_);
  }
  std::mutex mutex_;
  std::size_t count_ = 0;
  ChangeFeed<std::size_t> feed_{0};
};

}  // namespace orvantis::client
