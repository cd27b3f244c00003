#pragma once
// An unbounded queue between threads: pushes never block, the receiver can
// take without blocking or await the next item from a coroutine.

#include <boost/asio/awaitable.hpp>

#include <deque>
#include <mutex>
#include <optional>

#include "platform/change_feed.hpp"

namespace orvantis::tray {

template <class T>
class Queue {
 public:
  // After close() pushes are dropped; items already queued can still be taken.
  void push(T item) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      items_.push_back(std::move(item));
    }
    wake_.set(0);
  }

  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    wake_.set(0);
  }

  std::optional<T> try_pop() {
    std::lock_guard lock(mutex_);
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  // An item is waiting, or nothing more will come.
  bool ready() const {
    std::lock_guard lock(mutex_);
    return !items_.empty() || closed_;
  }

  // Closed and emptied: nothing more will come out.
  bool drained() const {
    std::lock_guard lock(mutex_);
    return closed_ && items_.empty();
  }

  // Completes once ready(); safe to abandon in a "first of" wait.
  boost::asio::awaitable<void> wait() const {
    for (;;) {
      std::uint64_t seen;
      {
        std::lock_guard lock(mutex_);
        if (!items_.empty() || closed_) co_return;
        seen = wake_.version();
      }
      co_await wake_.changed_since(seen);
    }
  }

 private:
  mutable std::mutex mutex_;
  std::deque<T> items_;
  bool closed_ = false;
  ChangeFeed<int> wake_{0};
};

}  // namespace orvantis::tray
