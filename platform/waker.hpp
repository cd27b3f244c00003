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
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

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
    std::lock_guard lock(mutex_);
    if (waiter_) complete(boost::system::error_code{});
    else pending_ = true;
  }

  template <class Token>
  auto async_wait(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler) { this->start(std::move(handler)); }, token);
  }

 private:
  friend class WakerList;

  template <class H>
  void start(H handler) {
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    boost::asio::any_io_executor handler_ex = boost::asio::get_associated_executor(handler, executor_);
    std::lock_guard lock(mutex_);
    if (waiter_) complete(boost::system::error_code{});  // a second waiter replaces the first
    waiter_.emplace(std::move(handler));
    waiter_executor_ = std::move(handler_ex);
    slot_ = slot;
    if (pending_) {
      pending_ = false;
      complete(boost::system::error_code{});
    } else if (slot_.is_connected()) {
      slot_.template emplace<Cancel>(this);
    }
  }

  struct Cancel {
    Waker* waker;
    void operator()(boost::asio::cancellation_type) {
      std::lock_guard l(waker->mutex_);
      // The slot is running this handler, so it is left alone here.
      waker->slot_ = {};
      if (waker->waiter_) waker->complete(boost::asio::error::operation_aborted);
    }
  };

  // Called with the mutex held; the handler runs later on its own executor.
  void complete(boost::system::error_code ec) {
    if (slot_.is_connected()) slot_.clear();
    slot_ = {};
    Handler h = std::move(*waiter_);
    waiter_.reset();
    boost::asio::post(waiter_executor_, [h = std::move(h), ec]() mutable { std::move(h)(ec); });
  }

  // Takes the stored handler out without running it (its context is ending).
  std::optional<Handler> take_waiter();

  boost::asio::any_io_executor executor_;
  std::mutex mutex_;
  bool pending_ = false;
  std::optional<Handler> waiter_;
  boost::asio::any_io_executor waiter_executor_;
  boost::asio::cancellation_slot slot_;
  std::shared_ptr<WakerList> list_;
  Waker* prev_ = nullptr;
  Waker* next_ = nullptr;
};

}  // namespace orvantis
