#pragma once
// A wake-up for one waiting task: notify() from any thread never blocks and is
// never lost (it is kept until the next wait). Waits can be cancelled and the
// waker stays usable, which Asio 1.81's channels do not guarantee.
//
// A stored handler sits in no loop queue, so a task waiting here that also owns
// the waker (directly or through its own frame) would form a cycle that ending
// the loop could not free. Every waker is therefore listed with its executor's
// context, and shutting that context down destroys the handlers it still holds,
// as Asio does with its own pending operations.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace orvantis {

class Waker;

// The wakers of one context; shared so that a waker outliving its context can
// still leave the list.
class WakerList {
 public:
  void add(Waker* w);
  void remove(Waker* w);
  // Destroys every stored handler without running it; later waits are kept
  // until their waker is destroyed.
  void drop_waiters();

 private:
  std::mutex mutex_;
  Waker* head_ = nullptr;
};

class Waker {
 public:
  using Handler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

  explicit Waker(boost::asio::any_io_executor ex);
  ~Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;

  void notify() {
    std::lock_guard lock(state_->mutex);
    if (state_->waiter) state_->complete(boost::system::error_code{});
    else state_->pending = true;
  }

  template <class Token>
  auto async_wait(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler) { this->start(std::move(handler)); }, token);
  }

 private:
  friend class WakerList;

  // What a wait needs, shared with the cancellation handler it installs, so a
  // handler that fires after the waker is gone still reads live memory.
  struct State {
    std::mutex mutex;
    bool pending = false;
    std::optional<Handler> waiter;
    boost::asio::any_io_executor waiter_executor;
    std::uint64_t wait_id = 0;  // numbers the waits, so a late cancel finds its own or none

    // Called with the mutex held; the handler runs later on its own executor.
    void complete(boost::system::error_code ec) {
      Handler h = std::move(*waiter);
      waiter.reset();
      boost::asio::post(waiter_executor, [h = std::move(h), ec]() mutable { std::move(h)(ec); });
    }
  };

  // A slot may be touched only on the waiter's side, where the wait began: the
  // handler is installed there and never cleared by notify() or completion
  // (another thread may be emitting into the slot at that moment). Asio's own
  // operations leave theirs installed the same way; the slot's owner replaces
  // or destroys it.
  struct Cancel {
    std::shared_ptr<State> state;
    std::uint64_t wait_id;
    void operator()(boost::asio::cancellation_type) const {
      std::lock_guard l(state->mutex);
      if (state->waiter && state->wait_id == wait_id) state->complete(boost::asio::error::operation_aborted);
    }
  };

  template <class H>
  void start(H handler) {
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    boost::asio::any_io_executor handler_ex = boost::asio::get_associated_executor(handler, executor_);
    std::lock_guard lock(state_->mutex);
    if (state_->waiter) state_->complete(boost::system::error_code{});  // a second waiter replaces the first
    state_->waiter.emplace(std::move(handler));
    state_->waiter_executor = std::move(handler_ex);
    const std::uint64_t id = ++state_->wait_id;
    if (state_->pending) {
      state_->pending = false;
      state_->complete(boost::system::error_code{});
    } else if (slot.is_connected()) {
      slot.template emplace<Cancel>(state_, id);
    }
  }

  // Takes the stored handler out without running it (its context is ending, or
  // the waker is); the caller destroys it outside every lock.
  std::optional<Handler> take_waiter();

  boost::asio::any_io_executor executor_;
  std::shared_ptr<State> state_;
  std::shared_ptr<WakerList> list_;
  Waker* prev_ = nullptr;
  Waker* next_ = nullptr;
};

}  // namespace orvantis
