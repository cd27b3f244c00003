#include "platform/waker.hpp"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>

#include <vector>

namespace orvantis {
namespace {

// Owns the list of one context and empties it when the context shuts down.
class WakerService : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;

  explicit WakerService(boost::asio::execution_context& ctx)
      : boost::asio::execution_context::service(ctx), list_(std::make_shared<WakerList>()) {}

  std::shared_ptr<WakerList> list() const { return list_; }

 private:
  void shutdown() override { list_->drop_waiters(); }

  std::shared_ptr<WakerList> list_;
};

}  // namespace

void WakerList::add(Waker* w) {
  std::lock_guard lock(mutex_);
  w->next_ = head_;
  if (head_) head_->prev_ = w;
  head_ = w;
}

void WakerList::remove(Waker* w) {
  std::lock_guard lock(mutex_);
  if (w->prev_) w->prev_->next_ = w->next_;
  else head_ = w->next_;
  if (w->next_) w->next_->prev_ = w->prev_;
  w->prev_ = w->next_ = nullptr;
}

void WakerList::drop_waiters() {
  std::vector<Waker::Handler> dropped;
  {
    std::lock_guard lock(mutex_);
    for (Waker* w = head_; w; w = w->next_) {
      if (auto h = w->take_waiter()) dropped.push_back(std::move(*h));
    }
  }
  // Destroying a handler frees its task's frame, which may destroy wakers of
  // this list: that takes the list's lock, so it happens outside it.
  dropped.clear();
}

Waker::Waker(boost::asio::any_io_executor ex)
    : executor_(std::move(ex)), state_(std::make_shared<State>()),
      list_(boost::asio::use_service<WakerService>(boost::asio::query(executor_, boost::asio::execution::context))
                .list()) {
  list_->add(this);
}

// A handler still waiting is destroyed without running. It is taken out of the
// state first: it may own the signal whose cancel handler holds the state, a
// cycle that would keep both alive.
Waker::~Waker() {
  list_->remove(this);
  std::optional<Handler> abandoned = take_waiter();
}

std::optional<Waker::Handler> Waker::take_waiter() {
  std::lock_guard lock(state_->mutex);
  if (!state_->waiter) return std::nullopt;
  std::optional<Handler> h = std::move(state_->waiter);
  state_->waiter.reset();
  state_->waiter_executor = {};
  return h;
}

}  // namespace orvantis
