// The connection driver between a session loop and the Yamux connection.
#include "mux/driver.hpp"
#include "tests/mux/support.hpp"

namespace orvantis::mux::test {
namespace {

// Runs yamux_driver on the client half of a session pair and checks what comes out of its two
// queues. The tests play the remote peer through the server half and the session loop through the
// queues. A test that uses this rig ends its driver by raising stop or shutdown, and the closing
// of the inbound queue shows that the signal took effect. Two tests go without the rig, because
// one needs the connection ended before the driver starts and the other needs no driver at all.
struct DriverRig {
  SessionPair pair;
  DriverQueues queues;
  Signal stop;
  Signal shutdown;
};

awaitable<DriverRig> start_driver(std::size_t inbound_size = inbound_queue_size) {
  auto ex = co_await asio::this_coro::executor;
  // Built member by member: GCC 12 mishandles co_await inside aggregate initialisers.
  DriverRig rig;
  rig.pair = co_await session_pair();
  rig.queues = make_driver_queues(ex, request_queue_size, inbound_size);
  asio::co_spawn(ex, yamux_driver(rig.pair.client, rig.queues, rig.stop, rig.shutdown), asio::detached);
  co_return rig;
}

awaitable<Result<Stream>> next_inbound(InboundQueue& q) {
  // as_tuple hands a closed queue back as an error code instead of a throw, so a test can assert
  // on the end of the queue.
  auto [ec, s] = co_await q.async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Error("inbound queue closed");
  co_return s;
}

// Raises `signal` and waits until the driver has closed the (empty) inbound queue.
awaitable<void> end_driver(DriverRig& rig, Signal& signal) {
  signal.raise();
  EXPECT_FALSE((co_await next_inbound(*rig.queues.inbound)).ok());
}

TEST(MuxDriver, OpensRequestedStreamsAndDeliversInboundOnes) {
  run([]() -> awaitable<void> {
    auto rig = co_await start_driver();
    auto out = must(co_await request_stream(*rig.queues.requests));
    co_await write_text(out, "up");
    (void)out.close_write();
    EXPECT_EQ(co_await read_to_end(must(co_await rig.pair.server.accept())), "up");
    auto s = must(rig.pair.server.open());
    co_await write_text(s, "down");
    (void)s.close_write();
    EXPECT_EQ(co_await read_to_end(must(co_await next_inbound(*rig.queues.inbound))), "down");
    co_await end_driver(rig, rig.stop);
  });
}

TEST(MuxDriver, FullInboundQueueClosesTheNewStreamAtOnce) {
  run([]() -> awaitable<void> {
    // With one slot, the first stream fills the queue and the second finds no room.
    auto rig = co_await start_driver(1);
    auto first = must(rig.pair.server.open());
    auto second = must(rig.pair.server.open());
    co_await write_text(first, "kept");
    co_await write_text(second, "refused");
    std::vector<std::uint8_t> buf(16);
    // Waiting here for the reset also fixes the order: the first stream is still in its slot when
    // the driver meets the second. Taking it out earlier could free the slot.
    EXPECT_FALSE((co_await second.read_some(buf)).ok()) << "the refused stream must be reset";
    (void)first.close_write();
    EXPECT_EQ(co_await read_to_end(must(co_await next_inbound(*rig.queues.inbound))), "kept");
    co_await end_driver(rig, rig.shutdown);
  });
}

TEST(MuxDriver, StopEndsTheDriverClosesTheQueuesAndTheConnection) {
  run([]() -> awaitable<void> {
    auto rig = co_await start_driver();
    rig.stop.raise();
    EXPECT_FALSE((co_await next_inbound(*rig.queues.inbound)).ok());
    auto r = co_await request_stream(*rig.queues.requests);
    EXPECT_EQ(r.ok() ? "" : r.error().message(), "yamux driver closed");
    co_await rig.pair.server.wait_closed();
  });
}

TEST(MuxDriver, ConnectionEndAnswersPendingRequests) {
  run([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto pair = co_await session_pair();
    pair.server.close();
    // The session is already closed when the driver starts, hence "yamux closed" below and not the
    // "yamux driver closed" that follows a stop.
    co_await pair.client.wait_closed();
    auto queues = make_driver_queues(ex);
    std::optional<Result<Stream>> reply;
    Signal answered;
    // Spawned, not awaited, because the reply can come only from the driver, which is started
    // after this.
    asio::co_spawn(ex, [&]() -> awaitable<void> {
      reply.emplace(co_await request_stream(*queues.requests));
      answered.raise();
    }, asio::detached);
    asio::co_spawn(ex, yamux_driver(pair.client, queues, Signal{}, Signal{}), asio::detached);
    co_await answered.wait();
    EXPECT_EQ(reply->ok() ? "" : reply->error().message(), "yamux closed");
    EXPECT_FALSE((co_await next_inbound(*queues.inbound)).ok());
  });
}

TEST(MuxDriver, RequestWhoseReplyIsDroppedReportsIt) {
  run([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto queues = make_driver_queues(ex);
    asio::co_spawn(ex, [q = queues.requests]() -> awaitable<void> {
      auto [ec, request] = co_await q->async_receive(asio::as_tuple(asio::use_awaitable));
      // `request` goes out of scope unanswered.
    }, asio::detached);
    // The coroutine above stands in for a driver. Destroying the request must wake this caller
    // with an error, or it would wait forever.
    auto r = co_await request_stream(*queues.requests);
    EXPECT_EQ(r.ok() ? "" : r.error().message(), "yamux driver dropped request");
  });
}

}  // namespace
}  // namespace orvantis::mux::test
