// Our client against our server over loopback TCP.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "tests/mux/support.hpp"

namespace orvantis::mux::test {
namespace {

using namespace asio::experimental::awaitable_operators;

// Drives both ends of one Yamux connection in a single process and checks streams, flow control,
// limits and shutdown from either side. Typically a stream is opened on one session and accepted
// on the other, and the data read there is compared byte for byte or by checksum. Frames travel in
// order, so several tests use a ping as a barrier: once the pong is back, the peer has handled
// what was sent before it. Tests that need a partner at work meanwhile spawn it detached on the
// same executor and learn of its progress through shared locals, signals or the stream itself.
TEST(MuxSession, StreamsOpenFromBothSidesWithTheirOwnIdParity) {
  run([]() -> awaitable<void> {
    auto [client, server] = co_await session_pair();
    auto c1 = must(client.open());
    auto c2 = must(client.open());
    auto s1 = must(server.open());
    EXPECT_EQ(c1.id(), 1u);
    EXPECT_EQ(c2.id(), 3u);
    EXPECT_EQ(s1.id(), 2u);
    co_await write_text(c1, "from client");
    (void)c1.close_write();
    co_await write_text(s1, "from server");
    (void)s1.close_write();
    // c1 was opened before c2, so the first accept must yield id 1. c2 is never accepted, and that
    // must not disturb the others.
    auto a1 = must(co_await server.accept());
    auto a2 = must(co_await client.accept());
    EXPECT_EQ(a1.id(), 1u);
    EXPECT_EQ(a2.id(), 2u);
    auto from_client = co_await read_to_end(a1);
    EXPECT_EQ(from_client, "from client");
    auto from_server = co_await read_to_end(a2);
    EXPECT_EQ(from_server, "from server");
  });
}

TEST(MuxSession, LargeTransferBothWaysOnOneStreamKeepsEveryByte) {
  run([]() -> awaitable<void> {
    auto [client, server] = co_await session_pair();
    auto ex = co_await asio::this_coro::executor;
    auto c = must(client.open());
    asio::co_spawn(
        ex, [&server]() -> awaitable<void> { co_await echo_until_fin(must(co_await server.accept())); },
        asio::detached);
    const auto data = pattern(8 * 1024 * 1024);
    // Sending and receiving have to overlap, because the partner echoes as it reads and a writer
    // that ran to the end first would stall on full windows. 100000 does not divide the 8388608
    // bytes: 83 whole pieces leave 88608.
    auto both = send_in_pieces(c, data, 100000) && receive_checksummed(c, 40000);
    const Received got = co_await std::move(both);
    EXPECT_EQ(got.bytes, data.size());
    EXPECT_EQ(got.sum, checksum(checksum_start, data));
  });
}

TEST(MuxSession, HalfCloseLetsThePeerAnswerAfterOurFin) {
  run([]() -> awaitable<void> {
    auto [client, server] = co_await session_pair();
    auto c = must(client.open());
    co_await write_text(c, "question");
    EXPECT_TRUE(c.close_write().ok());
    auto w = co_await c.write_all(bytes_of("more"));
    EXPECT_FALSE(w.ok()) << "writing after our FIN must fail";
    // Accepted only now, after the FIN was queued, so the question has to stay readable on a
    // stream whose sender has already finished.
    auto s = must(co_await server.accept());
    auto question = co_await read_to_end(s);
    EXPECT_EQ(question, "question");
    co_await write_text(s, "answer");
    (void)s.close_write();
    auto answer = co_await read_to_end(c);
    EXPECT_EQ(answer, "answer");
  });
}

TEST(MuxSession, ResetEndsBothDirectionsOnThePeer) {
  run([]() -> awaitable<void> {
    auto [client, server] = co_await session_pair();
    auto c = must(client.open());
    co_await write_text(c, "x");
    auto s = must(co_await server.accept());
    // The server accepted the stream first, so the reset hits one that the test already holds on
    // both sides.
    c.reset();
    std::vector<std::uint8_t> buf(16);
    // The byte sent before the reset may or may not be seen; the reset must be.
    Result<std::size_t> r = std::size_t{1};
    while (r && *r > 0) r = co_await s.read_some(buf);
    // The loop also stops on a read of 0, which is what a FIN would give. Only an error proves
    // that the peer saw a reset.
    EXPECT_FALSE(r.ok());
    auto w = co_await s.write_all(bytes_of("late"));
    EXPECT_FALSE(w.ok());
    // The side that sent the reset must get an error as well, not a normal end of stream.
    auto back = co_await c.read_some(buf);
    EXPECT_FALSE(back.ok());
  });
}

TEST(MuxSession, PingIsAnsweredEitherWay) {
  run([]() -> awaitable<void> {
    auto [client, server] = co_await session_pair();
    auto client_pong = co_await client.ping();
    EXPECT_TRUE(client_pong.ok());
    auto server_pong = co_await server.ping();
    EXPECT_TRUE(server_pong.ok());
  });
}

TEST(MuxSession, GoAwayStopsNewStreamsButKeepsOpenOnes) {
  run([]() -> awaitable<void> {
    auto [client, server] = co_await session_pair();
    auto c = must(client.open());
    // Nothing has been written to c, so opening it must be enough to announce it; otherwise this
    // accept would wait.
    auto s = must(co_await server.accept());
    server.go_away();
    auto pong = co_await client.ping();
    EXPECT_TRUE(pong.ok());  // the GoAway was sent before the pong
    EXPECT_FALSE(client.open().ok());
    co_await write_text(s, "still here");
    (void)s.close_write();
    auto kept = co_await read_to_end(c);
    EXPECT_EQ(kept, "still here");
  });
}

TEST(MuxSession, SlowReaderHoldsTheWriterAtTheWindow) {
  run([]() -> awaitable<void> {
    auto [client, server] = co_await session_pair();
    auto ex = co_await asio::this_coro::executor;
    auto c = must(client.open());
    const auto data = pattern(initial_window + 64 * 1024);
    // Exactly one window's worth, so this write can finish although nobody reads. It leaves no
    // credit for the 64 KiB that follow.
    co_await write_text(c, {reinterpret_cast<const char*>(data.data()), initial_window});
    bool finished = false;
    asio::co_spawn(
        ex,
        [&]() -> awaitable<void> {
          co_await write_text(c, {reinterpret_cast<const char*>(data.data()) + initial_window, 64 * 1024});
          finished = true;
        },
        asio::detached);
    auto s = must(co_await server.accept());
    // Two round trips settle the state before `finished` is checked. After the first, the server
    // has taken in the full window; after the second, any window update it sent earlier has
    // reached the client. Pings use no stream window, so they pass while the writer is held.
    auto client_pong = co_await client.ping();
    EXPECT_TRUE(client_pong.ok());
    auto server_pong = co_await server.ping();
    EXPECT_TRUE(server_pong.ok());
    EXPECT_FALSE(finished) << "the window was full, the writer must wait";
    std::vector<std::uint8_t> got;
    std::vector<std::uint8_t> buf(32 * 1024);
    while (got.size() < data.size()) {
      auto n = must(co_await s.read_some(buf));
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    }
    EXPECT_TRUE(got == data);
    // Having read the last byte does not mean the writer coroutine has resumed. The round trip
    // gives it time to set `finished`.
    auto last_pong = co_await client.ping();
    EXPECT_TRUE(last_pong.ok());
    EXPECT_TRUE(finished);
  });
}

TEST(MuxSession, BufferedDataStaysReadableAfterTheConnectionEnds) {
  run([]() -> awaitable<void> {
    auto [client, server] = co_await session_pair();
    auto c = must(client.open());
    co_await write_text(c, "last words");
    // The pong proves that the bytes reached the server, so what is read after the close comes
    // from its buffer and does not depend on how close treats unsent data.
    auto pong = co_await client.ping();
    EXPECT_TRUE(pong.ok());
    auto s = must(co_await server.accept());
    client.close();
    co_await server.wait_closed();
    EXPECT_TRUE(server.closed());
    std::vector<std::uint8_t> buf(64);
    auto n = must(co_await s.read_some(buf));
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n)), "last words");
    // The connection ended without a FIN on this stream, so once the buffer is empty the read
    // fails instead of returning 0.
    auto after_end = co_await s.read_some(buf);
    EXPECT_FALSE(after_end.ok());
    EXPECT_FALSE(server.open().ok());
    // No stream can arrive any more, so accept must answer with an error rather than wait.
    auto late = co_await server.accept();
    EXPECT_FALSE(late.ok());
  });
}

// A peek waits for more than it saw, takes nothing, and stops at the end.
TEST(MuxSession, PeekLeavesTheBytesForTheReader) {
  run([]() -> awaitable<void> {
    auto [client, server] = co_await session_pair();
    auto c = must(client.open());
    co_await write_text(c, "PRI");
    auto s = must(co_await server.accept());
    std::vector<std::uint8_t> first(8);
    // The second argument is how many bytes the caller has already seen, and peek returns once
    // there are more. With 0, any byte will do.
    const std::size_t seen = must(co_await s.peek(first, 0));
    EXPECT_EQ(std::string(first.begin(), first.begin() + static_cast<std::ptrdiff_t>(seen)), "PRI");
    co_await write_text(c, " * HTTP/2.0");
    (void)c.close_write();
    // Passing 3 makes the peek wait for bytes beyond "PRI". The result is capped by the 8-byte
    // buffer, so it shows 8 of the 14 bytes sent.
    const std::size_t more = must(co_await s.peek(first, seen));
    EXPECT_EQ(std::string(first.begin(), first.begin() + static_cast<std::ptrdiff_t>(more)), "PRI * HT");
    auto all = co_await read_to_end(s);
    EXPECT_EQ(all, "PRI * HTTP/2.0");
    // With everything read and the FIN seen, peek returns 0 at once; it neither waits nor fails.
    const std::size_t at_end = must(co_await s.peek(first, 0));
    EXPECT_EQ(at_end, 0u);
  });
}

TEST(MuxSession, StreamLimitRefusesFurtherOpens) {
  run([]() -> awaitable<void> {
    Config small;
    small.max_streams = 4;
    auto [client, server] = co_await session_pair(small, small);
    std::vector<Stream> open;
    for (int i = 0; i < 4; ++i) open.push_back(must(client.open()));
    EXPECT_FALSE(client.open().ok());
    // There is no co_await between the reset and the next open, so the slot must be freed locally
    // and at once, without waiting for the peer.
    open[0].reset();
    EXPECT_TRUE(client.open().ok());
  });
}

TEST(MuxSession, StreamsOpenedFasterThanTheyAreAcceptedWaitInsteadOfBeingReset) {
  run([]() -> awaitable<void> {
    auto [client, server] = co_await session_pair();
    constexpr std::size_t count = 1000;  // nearly the stream limit
    std::vector<Stream> opened;
    for (std::size_t i = 0; i < count; ++i) {
      opened.push_back(must(client.open()));
      co_await write_text(opened.back(), std::to_string(i));
      (void)opened.back().close_write();
    }
    // The answer comes after the server has seen every open; it has accepted none yet.
    auto pong = co_await client.ping();
    EXPECT_TRUE(pong.ok());
    EXPECT_EQ(server.stream_count(), count) << "streams were refused";
    // The loop below takes as many streams as the session reports, so it does not sit in accept
    // waiting for one that never came.
    std::vector<Stream> accepted;
    while (accepted.size() < server.stream_count()) accepted.push_back(must(co_await server.accept()));
    std::size_t intact = 0;
    // Stream i carries its own number as text, so this checks the order of acceptance too:
    // accepted[17] must read "17".
    for (std::size_t i = 0; i < count; ++i) intact += co_await read_to_end(accepted[i]) == std::to_string(i);
    EXPECT_EQ(intact, count);
  });
}

TEST(MuxSession, CancelledReadLeavesTheStreamUsable) {
  run([]() -> awaitable<void> {
    auto [client, server] = co_await session_pair();
    auto ex = co_await asio::this_coro::executor;
    auto c = must(client.open());
    co_await write_text(c, "hi");
    auto s = must(co_await server.accept());
    std::vector<std::uint8_t> buf(64);
    const auto first = must(co_await s.read_some(buf));
    EXPECT_EQ(first, 2u);
    asio::steady_timer timer(ex, std::chrono::milliseconds(1));
    // The two bytes have been taken, so this read has nothing to return and the timer wins, which
    // cancels it.
    auto r = co_await (s.read_some(buf) || timer.async_wait(asio::use_awaitable));
    EXPECT_EQ(r.index(), 1u);
    co_await write_text(c, "again");
    (void)c.close_write();
    // "again" must reach this new read whole. A cancelled read that stayed registered could take
    // the bytes into its own buffer.
    auto again = co_await read_to_end(s);
    EXPECT_EQ(again, "again");
  });
}

// Reads raced against a timer that often wins: data that reached the read's
// buffer just before it was cancelled must be read again, not lost.
TEST(MuxSession, ReadsThatLoseARaceLoseNoData) {
  run([]() -> awaitable<void> {
    auto [client, server] = co_await session_pair();
    auto ex = co_await asio::this_coro::executor;
    auto c = must(client.open());
    const auto data = pattern(512 * 1024);
    // After two pieces in three the sender waits for a read to lose a race, so
    // reads do wait and timers do win; after the third it only yields.
    ChangeFeed<int> losses;  // lost_races, for the sender to wait on
    asio::co_spawn(
        ex,
        [&data, c, losses]() mutable -> awaitable<void> {
          auto own = co_await asio::this_coro::executor;
          for (std::size_t off = 0; off < data.size(); off += 5000) {
            // 524288 bytes make 104 pieces of 5000 and a last one of 4288, which is why the length
            // is clamped.
            auto st = co_await c.write_all({data.data() + off, std::min<std::size_t>(5000, data.size() - off)});
            if (!st) throw std::runtime_error(st.error().full_text());
            // Offsets divisible by 3 are 0, 15000, 30000 and so on, one piece in three. After
            // those at 5000 and 10000 the sender waits for a loss that comes later than the
            // version it has just read.
            if (off % 3 == 0) co_await asio::post(own, asio::use_awaitable);
            else co_await losses.changed_since(losses.version());
          }
          (void)c.close_write();
        },
        asio::detached);
    auto s = must(co_await server.accept());
    std::vector<std::uint8_t> buf(64 * 1024);  // takes all there is, so most reads wait
    Received got;
    int lost_races = 0;
    for (;;) {
      // The delay varies from 0 to 180 microseconds with the bytes received, so the timer fires at
      // different points of a read: 5000 bytes give 5000 % 7 = 2, hence 60.
      asio::steady_timer timer(ex, std::chrono::microseconds(got.bytes % 7 * 30));
      auto r = co_await (s.read_some(buf) || timer.async_wait(asio::use_awaitable));
      if (r.index() == 1) {
        // This also releases the sender, which may be waiting for a loss; without it the transfer
        // would stall. `got` stays as it was, since a lost read delivered nothing to count.
        losses.set(++lost_races);
        continue;
      }
      auto n = must(std::move(std::get<0>(r)));
      if (n == 0) break;
      got.bytes += n;
      got.sum = checksum(got.sum, {buf.data(), n});
    }
    // Without a lost race the checks below would pass and prove nothing about cancelled reads.
    EXPECT_GT(lost_races, 0);
    EXPECT_EQ(got.bytes, data.size());
    EXPECT_EQ(got.sum, checksum(checksum_start, data));
  });
}

TEST(MuxSession, ManyStreamsFromManyThreads) {
  run(
      []() -> awaitable<void> {
        auto [client, server] = co_await session_pair();
        auto ex = co_await asio::this_coro::executor;
        constexpr int count = 100;
        asio::co_spawn(
            ex,
            [server]() mutable -> awaitable<void> {
              for (int i = 0; i < count; ++i) {
                auto s = must(co_await server.accept());
                // Each accepted stream gets its own coroutine, so one that is slow to finish does
                // not keep the next from being accepted.
                asio::co_spawn(co_await asio::this_coro::executor, echo_until_fin(s), asio::detached);
              }
            },
            asio::detached);
        // The coroutines made by this lambda use its captures by reference, so the lambda and
        // `client` must outlive them. Waiting for `done` below keeps this frame alive until the
        // last one has finished.
        auto one = [&](int i) -> awaitable<bool> {
          auto c = must(client.open());
          // Letters repeat every 26 streams but lengths do not: streams 0 and 26 both send 'a',
          // 1000 and 3522 times. An echo that came back on the wrong stream would therefore not
          // match.
          auto text = std::string(1000 + i * 97, static_cast<char>('a' + i % 26));
          co_await write_text(c, text);
          (void)c.close_write();
          co_return co_await read_to_end(c) == text;
        };
        // Atomic because the completion handlers may run on either of the two threads.
        std::atomic<int> good = 0;
        std::atomic<int> finished = 0;
        Signal done;
        for (int i = 0; i < count; ++i) {
          asio::co_spawn(ex, one(i), [&](std::exception_ptr e, bool ok) {
            // Updated before `finished`, so by the time the last handler raises `done` every
            // result is counted. A stream that threw adds nothing here but still counts as
            // finished, which keeps the wait from hanging.
            good += (!e && ok);
            if (++finished == count) done.raise();
          });
        }
        co_await done.wait();
        EXPECT_EQ(good, count);
      },
      2);
}

}  // namespace
}  // namespace orvantis::mux::test
