#include "mux/driver.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>

#include <random>

namespace orvantis::mux {

namespace asio = boost::asio;
using boost::system::error_code;

DriverQueues make_driver_queues(const asio::any_io_executor& ex, std::size_t requests, std::size_t inbound) {
  return {std::make_shared<RequestQueue>(ex, requests), std::make_shared<InboundQueue>(ex, inbound)};
}

asio::awaitable<Result<Stream>> request_stream(RequestQueue& requests) {
  auto [sender, receiver] = make_one_shot<Result<Stream>>(requests.get_executor());
  auto [ec] = co_await requests.async_send(error_code{}, OpenRequest{std::move(sender)},
                                           asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Error("yamux driver closed");
  auto reply = co_await receiver.receive();
  if (!reply) co_return Error("yamux driver dropped request");
  co_return std::move(*reply);
}

namespace {

class Driver {
 public:
  Driver(Session session, DriverQueues queues, Signal stop, Signal shutdown)
      : session_(std::move(session)), q_(std::move(queues)), stop_(std::move(stop)), shutdown_(std::move(shutdown)) {}

  asio::awaitable<void> run();

 private:
  enum class Next { go_on, end };

  Next serve(const error_code& ec, OpenRequest& first);
  Next offer(std::optional<Result<Stream>>& accepted);
  void answer(OpenRequest& req) {
    auto s = session_.open();
    if (!s && session_.closed()) s = Error("yamux closed");
    req.reply.send(std::move(s));
  }
  void finish(bool answer_pending);

  Session session_;
  DriverQueues q_;
  Signal stop_;
  Signal shutdown_;
  std::minstd_rand rng_{std::random_device{}()};
};

asio::awaitable<std::optional<Result<Stream>>> accept_one(Session session) {
  co_return co_await session.accept();
}

asio::awaitable<void> Driver::run() {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto [order, req_ec, req, acc_ex, accepted, stop_ex, shut_ex] =
        co_await asio::experimental::make_parallel_group(
            q_.requests->async_receive(asio::deferred),
            asio::co_spawn(ex, accept_one(session_), asio::deferred),
            asio::co_spawn(ex, stop_.wait(), asio::deferred),
            asio::co_spawn(ex, shutdown_.wait(), asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    // Whatever else completed in the same round is handled too, so nothing
    // taken from a queue is lost; the start rotates for fairness.
    auto first = rng_() % 3;
    Next next = Next::go_on;
    for (unsigned i = 0; i < 3 && next == Next::go_on; ++i) {
      switch ((first + i) % 3) {
        case 0: next = serve(req_ec, req); break;
        case 1: next = offer(accepted); break;
        default: next = (stop_.raised() || shutdown_.raised()) ? Next::end : Next::go_on;
      }
    }
    if (next == Next::end) break;
  }
}

Driver::Next Driver::serve(const error_code& ec, OpenRequest& first) {
  if (ec == asio::experimental::error::channel_closed) return Next::end;
  if (ec) return Next::go_on;  // cancelled by another branch
  answer(first);
  for (bool more = true; more;)
    more = q_.requests->try_receive([&](error_code e, OpenRequest r) { if (!e) answer(r); });
  return Next::go_on;
}

Driver::Next Driver::offer(std::optional<Result<Stream>>& accepted) {
  if (!accepted) return Next::go_on;  // cancelled
  if (!accepted->ok()) {
    finish(true);
    return Next::end;
  }
  Stream s = std::move(**accepted);
  accepted.reset();
  if (!q_.inbound->try_send(error_code{}, s)) s.reset();  // full or closed: refuse at once
  return Next::go_on;
}

void Driver::finish(bool answer_pending) {
  q_.requests->close();
  for (bool more = true; more;)
    more = q_.requests->try_receive([&](error_code e, OpenRequest r) {
      if (!e && answer_pending) r.reply.send(Error("yamux closed"));
    });
}

}  // namespace

asio::awaitable<void> yamux_driver(Session session, DriverQueues queues, Signal stop, Signal shutdown) {
  Driver driver(session, queues, std::move(stop), std::move(shutdown));
  co_await driver.run();
  // Requests still queued are dropped unanswered; later ones find the queue closed.
  queues.requests->close();
  for (bool more = true; more;) more = queues.requests->try_receive([](error_code, OpenRequest) {});
  queues.inbound->close();
  session.close();
}

}  // namespace orvantis::mux
