#pragma once
// A single value that one side sets and any number of tasks read or await.
// Used for the shutdown signal, per-connection stop signals and status feeds.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/waker.hpp"

namespace orvantis {

template <class T>
class ChangeFeed {
  struct State {
    std::mutex mutex;
    T value;
    std::uint64_t version = 0;
    std::vector<std::shared_ptr<Waker>> waiters;
  };

 public:
  explicit ChangeFeed(T initial = T{}) : state_(std::make_shared<State>()) { state_->value = std::move(initial); }

  // Copies share the same value (a handle, like a channel end).
  T get() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }

  std::uint64_t version() const {
    std::lock_guard lock(state_->mutex);
    return state_->version;
  }

  // Registered waiters, for tests of abandoned "first of" waits.
  std::size_t pending_waiters() const {
    std::lock_guard lock(state_->mutex);
    return state_->waiters.size();
  }

  void set(T value) {
    std::vector<std::shared_ptr<Waker>> waiters;
    {
      std::lock_guard lock(state_->mutex);
      state_->value = std::move(value);
      ++state_->version;
      waiters.swap(state_->waiters);
    }
    for (auto& w : waiters) w->notify();
  }

  // Completes once the version differs from `seen`; returns the new version.
  boost::asio::awaitable<std::uint64_t> changed_since(std::uint64_t seen) const {
    auto ex = co_await boost::asio::this_coro::executor;
    for (;;) {
      auto waker = std::make_shared<Waker>(ex);
      {
        std::lock_guard lock(state_->mutex);
        if (state_->version != seen) co_return state_->version;
        // Waiters abandoned by a "first of" wait hold the only other reference;
        // drop them so repeated waits do not grow the list.
        std::erase_if(state_->waiters, [](const auto& w) { return w.use_count() == 1; });
        state_->waiters.push_back(waker);
      }
      co_await waker->async_wait(boost::asio::use_awaitable);
    }
  }

  // Completes once the value satisfies `pred`; returns that value.
  boost::asio::awaitable<T> wait_for(std::function<bool(const T&)> pred) const {
    for (;;) {
      std::uint64_t seen;
      {
        std::lock_guard lock(state_->mutex);
        if (pred(state_->value)) co_return state_->value;
        seen = state_->version;
      }
      co_await changed_since(seen);
    }
  }

 private:
  std::shared_ptr<State> state_;
};

// The shutdown signal and per-connection stop signals: false until raised once.
class Signal {
 public:
  void raise() { feed_.set(true); }
  bool raised() const { return feed_.get(); }
  std::size_t pending_waiters() const { return feed_.pending_waiters(); }
  boost::asio::awaitable<void> wait() const {
    co_await feed_.wait_for([](const bool& v) { return v; });
  }

 private:
  ChangeFeed<bool> feed_{false};
};

}  // namespace orvantis
