/*
 * Passes one value to a waiting coroutine through state shared by both ends. The value sits under
 * a mutex, while the channel only signals that the sender is done. Sending stores the value before
 * signalling, and dropping the sender signals with the slot still empty, so the receiver wakes
 * either way and tells the two apart by the value.
 */
#pragma once
// A one-shot reply slot: the sender answers once, or is dropped unanswered,
// which the receiver sees as nullopt.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace orvantis::mux {

template <class T>
struct OneShotState {
  // Room for one signal lets the sender finish before the receiver starts waiting.
  explicit OneShotState(const boost::asio::any_io_executor& ex) : ready(ex, 1) {}
  std::mutex mutex;
  std::optional<T> value;
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> ready;
};

template <class T>
class ReplySender {
 public:
  ReplySender() = default;
  explicit ReplySender(std::shared_ptr<OneShotState<T>> s) : state_(std::move(s)) {}
  ReplySender(ReplySender&&) noexcept = default;
  ReplySender& operator=(ReplySender&& other) noexcept {
    // Overwriting a sender counts as dropping it, so the old receiver is woken first.
    finish();
    state_ = std::move(other.state_);
    return *this;
  }
  ~ReplySender() { finish(); }

  void send(T value) {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->value.emplace(std::move(value));
    }
    finish();
  }

 private:
  void finish() {
    // Emptying state_ makes the signal go out once: after send, or after a move, the destructor
    // finds null and does nothing.
    if (auto s = std::exchange(state_, nullptr)) s->ready.try_send(boost::system::error_code{});
  }
  std::shared_ptr<OneShotState<T>> state_;
};

template <class T>
class ReplyReceiver {
 public:
  explicit ReplyReceiver(std::shared_ptr<OneShotState<T>> s) : state_(std::move(s)) {}

  // The answer, or nullopt when the sender was dropped (or the wait cancelled).
  boost::asio::awaitable<std::optional<T>> receive() {
    auto [ec] = co_await state_->ready.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    std::lock_guard lock(state_->mutex);
    if (ec) co_return std::nullopt;
    co_return std::move(state_->value);
  }

 private:
  std::shared_ptr<OneShotState<T>> state_;
};

template <class T>
std::pair<ReplySender<T>, ReplyReceiver<T>> make_one_shot(const boost::asio::any_io_executor& ex) {
  auto state = std::make_shared<OneShotState<T>>(ex);
  return {ReplySender<T>(state), ReplyReceiver<T>(state)};
}

}  // namespace orvantis::mux
