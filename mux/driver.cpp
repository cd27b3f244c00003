#include "mux/driver.hpp"

#include "mux/waker.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>

#include <deque>
#include <mutex>
#include <random>

namespace orvantis::mux {

namespace asio = boost::asio;
using boost::system::error_code;

DriverQueues make_driver_queues(const asio::any_io_executor& ex, std::size_t requests, std::size_t inbound) {
  return {std::make_shared<RequestQueue>(ex, requests), std::make_shared<InboundQueue>(ex, inbound)};
}

asio::awaitable<Result<Stream>> request_stream(RequestQueue& requests) {
  // Named locals, not temporaries: GCC 12 mishandles temporaries inside co_await.
  auto ends = make_one_shot<Result<Stream>>(requests.get_executor());
  auto receiver = std::move(ends.second);
  OpenRequest request{std::move(ends.first)};
  auto [ec] = co_await requests.async_send(error_code{}, std::move(request), asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Error("yamux driver closed");
  auto reply = co_await receiver.receive();
  if (!reply) co_return Error("yamux driver dropped request");
  co_return std::move(*reply);
}

namespace {

// Receiving from a channel is never cancelled here (Asio 1.81 channels can be
// left unusable by a cancelled receive), so a pump task moves requests into a
// list and wakes the driver through a Waker instead.
class Driver {
 public:
  Driver(Session session, DriverQueues queues, Signal stop, Signal shutdown, const asio::any_io_executor& ex)
      : session_(std::move(session)), q_(std::move(queues)), stop_(std::move(stop)),
        shutdown_(std::move(shutdown)), wake_(ex) {}

  asio::awaitable<void> run();

 private:
  enum class Next { go_on, end };

  asio::awaitable<void> pump();
  Next serve();
  Next offer(std::optional<Result<Stream>>& accepted);
  void answer(OpenRequest& req);

  Session session_;
  DriverQueues q_;
  Signal stop_;
  Signal shutdown_;
  Waker wake_;
  std::mutex mutex_;
  std::deque<OpenRequest> pending_;
  bool requests_closed_ = false;
  std::minstd_rand rng_{std::random_device{}()};
};

asio::awaitable<std::optional<Result<Stream>>> accept_one(Session session) {
  auto s = co_await session.accept();
  if (!s && !session.closed()) co_return std::nullopt;  // cancelled
  co_return s;
}

asio::awaitable<void> Driver::pump() {
  for (;;) {
    auto [ec, req] = co_await q_.requests->async_receive(asio::as_tuple(asio::use_awaitable));
    std::lock_guard lock(mutex_);
    if (ec) requests_closed_ = true;
    else pending_.push_back(std::move(req));
    wake_.notify();
    if (ec) co_return;
  }
}

asio::awaitable<void> Driver::run() {
  auto ex = co_await asio::this_coro::executor;
  Signal pump_done;
  asio::co_spawn(ex, pump(), [pump_done](std::exception_ptr) mutable { pump_done.raise(); });
  for (;;) {
    auto [order, wake_ec, acc_ex, accepted, stop_ex, shut_ex] =
        co_await asio::experimental::make_parallel_group(
            wake_.async_wait(asio::deferred),
            asio::co_spawn(ex, accept_one(session_), asio::deferred),
            asio::co_spawn(ex, stop_.wait(), asio::deferred),
            asio::co_spawn(ex, shutdown_.wait(), asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    // Everything that completed in this round is handled, so nothing taken
    // from a queue is lost; the starting point rotates for fairness.
    auto first = rng_() % 3;
    Next next = Next::go_on;
    for (unsigned i = 0; i < 3 && next == Next::go_on; ++i) {
      switch ((first + i) % 3) {
        case 0: next = serve(); break;
        case 1: next = offer(accepted); break;
        default: next = (stop_.raised() || shutdown_.raised()) ? Next::end : Next::go_on;
      }
    }
    if (next == Next::end) break;
  }
  // Requests still queued are dropped unanswered; later ones find the queue closed.
  q_.requests->close();
  co_await pump_done.wait();
  std::lock_guard lock(mutex_);
  pending_.clear();
}

void Driver::answer(OpenRequest& req) {
  auto s = session_.open();
  if (!s && session_.closed()) s = Error("yamux closed");
  req.reply.send(std::move(s));
}

Driver::Next Driver::serve() {
  std::deque<OpenRequest> batch;
  bool closed;
  {
    std::lock_guard lock(mutex_);
    batch.swap(pending_);
    closed = requests_closed_;
  }
  for (auto& req : batch) answer(req);
  return closed ? Next::end : Next::go_on;
}

Driver::Next Driver::offer(std::optional<Result<Stream>>& accepted) {
  if (!accepted) return Next::go_on;  // cancelled
  if (!accepted->ok()) {
    // The connection ended: every request still waiting gets an answer.
    q_.requests->close();
    std::lock_guard lock(mutex_);
    for (auto& req : pending_) req.reply.send(Error("yamux closed"));
    pending_.clear();
    return Next::end;
  }
  Stream s = std::move(**accepted);
  accepted.reset();
  if (!q_.inbound->try_send(error_code{}, s)) s.reset();  // full or closed: refuse at once
  return Next::go_on;
}

}  // namespace

asio::awaitable<void> yamux_driver(Session session, DriverQueues queues, Signal stop, Signal shutdown) {
  Driver driver(session, queues, std::move(stop), std::move(shutdown), co_await asio::this_coro::executor);
  co_await driver.run();
  queues.inbound->close();
  session.close();
}

}  // namespace orvantis::mux
