#pragma once
// A many-producer, one-consumer queue of events. The consumer's wait is never
// raced against anything, so no event can be lost to a cancelled wait.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>
#include <mutex>
#include <optional>

#include "platform/waker.hpp"

namespace orvantis::client {

template <class T>
class EventQueue {
 public:
  explicit EventQueue(const boost::asio::any_io_executor& ex) : waker_(ex) {}

  void push(T event) {
    {
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(event));
    }
    waker_.notify();
  }

  boost::asio::awaitable<T> pop() {
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (!events_.empty()) {
          T event = std::move(events_.front());
          events_.pop_front();
          co_return event;
        }
      }
      co_await waker_.async_wait(boost::asio::use_awaitable);
    }
  }

 private:
  std::mutex mutex_;
  std::deque<T> events_;
  Waker waker_;
};

}  // namespace orvantis::client
