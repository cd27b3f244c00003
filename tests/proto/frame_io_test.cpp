#include "proto/frame_io.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "hex.hpp"
#include "platform/change_feed.hpp"

namespace orvantis::proto {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using test::hex;

// Two ends of a real loopback TCP connection and the context that drives them.
struct Loopback {
  Loopback() {
    tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
    sender.connect(acceptor.local_endpoint());
    acceptor.accept(receiver);
    sender.set_option(tcp::no_delay(true));
  }

  // Runs one coroutine to its end.
  void run(std::function<asio::awaitable<void>()> body) {
    asio::co_spawn(io, std::move(body), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
    io.restart();
    io.run();
  }

  void send_raw(const Bytes& bytes) { asio::write(sender, asio::buffer(bytes)); }

  template <class Record>
  FrameResult<Record> read_one(FrameReader& reader) {
    std::optional<FrameResult<Record>> result;
    run([&]() -> asio::awaitable<void> { result = co_await reader.read<Record>(receiver); });
    return std::move(*result);
  }

  FrameStatus write_one(const ControlMessage& message) {
    FrameStatus status;
    run([&]() -> asio::awaitable<void> { status = co_await write_frame(sender, message); });
    return status;
  }

  asio::io_context io;
  tcp::socket sender{io};
  tcp::socket receiver{io};
};

class FrameIo : public ::testing::Test, protected Loopback {};

TEST_F(FrameIo, FramesOfEveryRecordKindFollowEachOther) {
  // Named records: GCC 12 mishandles non-trivial temporaries inside a co_await.
  const ControlMessage message = Heartbeat{42};
  const StreamHeader header = UdpRelay{"t1"};
  const UdpDatagram datagram{9, Bytes(65000, 7), std::nullopt};
  run([&]() -> asio::awaitable<void> {
    const auto message_sent = co_await write_frame(sender, message);
    EXPECT_TRUE(message_sent);
    const auto header_sent = co_await write_frame(sender, header);
    EXPECT_TRUE(header_sent);
    const auto datagram_sent = co_await write_frame(sender, datagram);
    EXPECT_TRUE(datagram_sent);

    auto message_back = co_await read_frame<ControlMessage>(receiver);
    EXPECT_EQ(*message_back, message);
    auto header_back = co_await read_frame<StreamHeader>(receiver);
    EXPECT_EQ(*header_back, header);
    auto datagram_back = co_await read_frame<UdpDatagram>(receiver);
    EXPECT_EQ(*datagram_back, datagram);
  });
}

TEST_F(FrameIo, WrittenFrameIsLengthPrefixedBigEndian) {
  ASSERT_TRUE(write_one(DrainReconnect{30}));
  Bytes got(6);
  asio::read(receiver, asio::buffer(got));
  EXPECT_EQ(got, hex("00 00 00 02 07 1E"));
}

// TunnelClose payload = index (1) + length varint (3) + id.
TunnelClose close_of_payload_size(std::size_t size) { return TunnelClose{std::string(size - 4, 'x')}; }

TEST_F(FrameIo, PayloadOfExactlyTheLimitPassesAndOneMoreIsRefused) {
  ASSERT_EQ(encode(close_of_payload_size(MAX_FRAME_LEN))->size(), MAX_FRAME_LEN);
  ASSERT_TRUE(write_one(close_of_payload_size(MAX_FRAME_LEN)));

  auto refused = write_one(close_of_payload_size(MAX_FRAME_LEN + 1));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), FrameError::too_large(MAX_FRAME_LEN + 1));

  // A refused frame writes nothing: the next frame follows the first directly.
  ASSERT_TRUE(write_one(Heartbeat{1}));
  FrameReader reader;
  EXPECT_EQ(std::get<TunnelClose>(*read_one<ControlMessage>(reader)).tunnel_id.size(), MAX_FRAME_LEN - 4);
  EXPECT_EQ(*read_one<ControlMessage>(reader), ControlMessage{Heartbeat{1}});
}

TEST_F(FrameIo, UnencodableRecordWritesNothing) {
  auto status = write_one(TunnelClose{std::string("\xFF")});
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), FrameError::codec(CodecErrorKind::EncoderFailure));
  ASSERT_TRUE(write_one(Heartbeat{5}));
  FrameReader reader;
  EXPECT_EQ(*read_one<ControlMessage>(reader), ControlMessage{Heartbeat{5}});
}

TEST(FrameRead, BrokenStreamsFailAndStayFailed) {
  struct Case {
    const char* name;
    const char* bytes;
    FrameError error;
  };
  const Case cases[] = {
      {"length above the limit", "00 01 00 01", FrameError::too_large(65537)},
      {"largest length", "FF FF FF FF", FrameError::too_large(0xFFFFFFFF)},
      {"end inside the length", "00 00", FrameError::unexpected_eof()},
      {"end inside the payload", "00 00 00 05 04 00", FrameError::unexpected_eof()},
      {"end before any byte", "", FrameError::unexpected_eof()},
  };
  for (const auto& c : cases) {
    Loopback link;
    link.send_raw(hex(c.bytes));
    link.sender.shutdown(tcp::socket::shutdown_send);
    FrameReader reader;
    auto first = link.read_one<ControlMessage>(reader);
    ASSERT_FALSE(first) << c.name;
    EXPECT_EQ(first.error(), c.error) << c.name;
    // The stream is out of step: the reader keeps failing the same way.
    auto second = link.read_one<ControlMessage>(reader);
    ASSERT_FALSE(second) << c.name;
    EXPECT_EQ(second.error(), c.error) << c.name;
  }
}

TEST_F(FrameIo, UndecodablePayloadKeepsTheStreamInStep) {
  send_raw(hex("00 00 00 00"));              // empty payload
  send_raw(hex("00 00 00 03 06 00 00"));     // PolicyUpdate cut short
  send_raw(hex("00 00 00 04 01 07 EE EE"));  // extra bytes after the record
  send_raw(hex("00 00 00 02 07 1E"));
  FrameReader reader;
  EXPECT_EQ(read_one<ControlMessage>(reader).error(), FrameError::codec(CodecErrorKind::UnexpectedEnd));
  EXPECT_EQ(read_one<ControlMessage>(reader).error(), FrameError::codec(CodecErrorKind::UnexpectedEnd));
  EXPECT_EQ(*read_one<ControlMessage>(reader), ControlMessage{Heartbeat{7}});
  EXPECT_EQ(*read_one<ControlMessage>(reader), ControlMessage{DrainReconnect{30}});
}

// The sender trickles one frame out in pieces while the reader races each
// read against a short timer, as the session loop does; the sender sends the
// next piece once the timer has won a round, and the frame must still arrive whole.
TEST_F(FrameIo, PartialFrameSurvivesLostRaces) {
  using namespace asio::experimental::awaitable_operators;
  auto frame = hex("00 00 00 08 06 02 74 31 20 01 00 00");  // PolicyUpdate "t1", 32, suspended
  auto next = hex("00 00 00 02 01 09");                     // Heartbeat 9, sent whole afterwards
  int timer_wins = 0;
  ChangeFeed<int> wins(0);  // timer_wins, for the sender to wait on
  std::vector<ControlMessage> received;

  // Cuts inside the length, at its end, and inside the payload.
  auto trickle = [&]() -> asio::awaitable<void> {
    const std::pair<std::size_t, std::size_t> pieces[] = {{0, 1}, {1, 4}, {4, 5}, {5, 8}, {8, 12}};
    for (auto [from, to] : pieces) {
      co_await asio::async_write(sender, asio::buffer(frame.data() + from, to - from), asio::use_awaitable);
      co_await wins.changed_since(wins.version());
    }
    co_await asio::async_write(sender, asio::buffer(next), asio::use_awaitable);
  };
  asio::co_spawn(io, trickle, asio::detached);

  run([&]() -> asio::awaitable<void> {
    FrameReader reader;
    asio::steady_timer tick(io);
    while (received.size() < 2) {
      tick.expires_after(5ms);
      auto winner = co_await (reader.read<ControlMessage>(receiver) || tick.async_wait(asio::use_awaitable));
      if (winner.index() == 1) {
        wins.set(++timer_wins);
        continue;
      }
      auto& result = std::get<0>(winner);
      EXPECT_TRUE(result) << debug_string(result.error());
      if (!result) co_return;
      received.push_back(*result);
    }
  });

  EXPECT_GE(timer_wins, 3);
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0], ControlMessage(PolicyUpdate{"t1", 32, true, {}, {}}));
  EXPECT_EQ(received[1], ControlMessage(Heartbeat{9}));
}

// A stream that hands out scripted chunks, one per read, and lets the test
// act just before a read's completion is queued.
struct ScriptedStream {
  using executor_type = asio::any_io_executor;
  executor_type get_executor() { return executor; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this, buffers](auto handler) {
          boost::system::error_code ec;
          std::size_t n = 0;
          if (reads < chunks.size()) {
            n = asio::buffer_copy(buffers, asio::buffer(chunks[reads]));
          } else {
            ec = asio::error::eof;
          }
          if (before_completion) before_completion(reads);
          ++reads;
          asio::post(executor, [h = std::move(handler), ec, n]() mutable { std::move(h)(ec, n); });
        },
        token);
  }

  executor_type executor;
  std::vector<Bytes> chunks;
  std::function<void(std::size_t)> before_completion;
  std::size_t reads = 0;
};

// The frame's last bytes arrive in the same turn in which the other event
// wins; the finished frame must be kept, not returned to a caller who drops it.
TEST(FrameRead, FrameCompletedAfterLosingTheRaceIsKept) {
  using namespace asio::experimental::awaitable_operators;
  asio::io_context io;
  asio::steady_timer gate(io, asio::steady_timer::time_point::max());
  ScriptedStream stream{io.get_executor(), {hex("00 00 00 02"), hex("01 09")}, {}};
  stream.before_completion = [&](std::size_t read) {
    if (read == 1) gate.cancel();
  };

  std::optional<FrameResult<ControlMessage>> later;
  std::size_t winner = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        FrameReader reader;
        auto first =
            co_await (reader.read<ControlMessage>(stream) || gate.async_wait(asio::as_tuple(asio::use_awaitable)));
        winner = first.index();
        later = co_await reader.read<ControlMessage>(stream);
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  io.run();

  EXPECT_EQ(winner, 1u);
  ASSERT_TRUE(later && *later);
  EXPECT_EQ(**later, ControlMessage{Heartbeat{9}});
}

}  // namespace
}  // namespace orvantis::proto
