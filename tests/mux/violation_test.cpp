// A raw TCP peer sends crafted frames to our server session: violations end
// the connection with GoAway (protocol error) and an error value; frames for
// unknown streams are ignored. It also sees what a local close sends.
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "net/tls_stream.hpp"
#include "mux/frame.hpp"
#include "tests/mux/support.hpp"

namespace orvantis::mux::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Builds the header from `length` and appends `payload` filler bytes independently, so a frame can
// announce more than it carries. For example, length 100000 with the default payload gives a bare
// header and nothing after it.
Bytes frame(FrameType type, std::uint16_t flags, std::uint32_t id, std::uint32_t length, std::size_t payload = 0) {
  auto h = encode_header({type, flags, id, length});
  Bytes out(h.begin(), h.end());
  out.resize(out.size() + payload, 0xab);
  return out;
}

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

constexpr auto wu = FrameType::window_update;
constexpr auto data = FrameType::data;

// `input` goes to the session unchanged in a single write; `error` need only occur somewhere in
// the message of the session's error.
struct ViolationCase {
  const char* name;
  Bytes input;
  const char* error;
};

class MuxViolation : public ::testing::TestWithParam<ViolationCase> {};

TEST_P(MuxViolation, EndsTheConnectionWithGoAwayAndAnError) {
  const auto& c = GetParam();
  run([&]() -> awaitable<void> {
    auto [raw, ours] = co_await socket_pair();
    auto server = Session::start(net::make_byte_stream(std::move(ours)), Mode::server);
    co_await asio::async_write(raw, asio::buffer(c.input), asio::use_awaitable);
    // The buffer is larger than one 12-byte GoAway on purpose: the read can then finish only at
    // the end of the connection, and a second frame would show up in the comparison. as_tuple
    // hands back eof as a value together with the byte count instead of throwing.
    Bytes got(64);
    auto [ec, n] = co_await asio::async_read(raw, asio::buffer(got), asio::as_tuple(asio::use_awaitable));
    EXPECT_EQ(ec, asio::error::eof);
    got.resize(n);
    EXPECT_EQ(got, frame(FrameType::go_away, 0, 0, 1)) << "expected exactly one GoAway(protocol error)";
    // The peer seeing eof does not prove that the session has finished its own shutdown, so the
    // error is read only after this wait.
    co_await server.wait_closed();
    auto err = server.error();
    EXPECT_TRUE(err && err->message().find(c.error) != std::string::npos)
        << (err ? err->full_text() : std::string("no error"));
  });
}

// The first two inputs are raw bytes in header order: version, type, two of flags, four of stream
// id, four of length. Types run from 0 to 3, so 4 is the first undefined one. The window cases
// break the limit by announced length alone: 200000 + 100000 exceeds the initial 262144, though
// the last frame has no body. Leaving bodies out also matters for the eof check, since closing a
// socket with unread input can reset the connection. Stream 2 is even, an id only the server side
// may open.
INSTANTIATE_TEST_SUITE_P(
    Frames, MuxViolation,
    ::testing::Values(
        ViolationCase{"bad_version", {1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}, "bad version"},
        ViolationCase{"bad_type", {0, 4, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}, "bad frame type"},
        ViolationCase{"oversized_first_frame", frame(data, flag::syn, 1, initial_window + 1),
                      "receive window exceeded"},
        ViolationCase{"window_exceeded_later",
                      join({frame(wu, flag::syn, 1, 0), frame(data, 0, 1, 200000, 200000), frame(data, 0, 1, 100000)}),
                      "receive window exceeded"},
        ViolationCase{"duplicate_syn", join({frame(wu, flag::syn, 1, 0), frame(wu, flag::syn, 1, 0)}), "duplicate SYN"},
        ViolationCase{"syn_with_our_parity", frame(wu, flag::syn, 2, 0), "wrong side"},
        ViolationCase{"syn_with_id_zero", frame(data, flag::syn, 0, 0), "wrong side"},
        ViolationCase{"send_window_overflow", join({frame(wu, flag::syn, 1, 0), frame(wu, 0, 1, 0xffffffffu)}),
                      "send window overflow"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MuxSessionInput, FramesForUnknownStreamsAreIgnored) {
  run([]() -> awaitable<void> {
    auto [raw, ours] = co_await socket_pair();
    auto server = Session::start(net::make_byte_stream(std::move(ours)), Mode::server);
    // The ping comes last as a marker. Its answer being the first thing back shows that the four
    // frames before it produced no reply, and that the 10 payload bytes for stream 5 were skipped
    // rather than parsed as a header.
    auto input = join({frame(data, 0, 5, 10, 10), frame(wu, 0, 7, 1000), frame(data, flag::rst, 9, 0),
                       frame(wu, flag::fin, 11, 0), frame(FrameType::ping, flag::syn, 0, 42)});
    co_await asio::async_write(raw, asio::buffer(input), asio::use_awaitable);
    // Exactly one header is read because the session stays open; asking for more would wait for
    // bytes that do not come.
    Bytes got(header_size);
    co_await asio::async_read(raw, asio::buffer(got), asio::use_awaitable);
    EXPECT_EQ(got, frame(FrameType::ping, flag::ack, 0, 42));
    EXPECT_FALSE(server.closed());
  });
}

TEST(MuxSessionInput, GoAwayWithAnErrorCodeEndsTheConnection) {
  run([]() -> awaitable<void> {
    auto [raw, ours] = co_await socket_pair();
    auto server = Session::start(net::make_byte_stream(std::move(ours)), Mode::server);
    // The length field of a GoAway carries its code, here 1 for a protocol error, which must
    // reappear in the local error's text.
    auto input = frame(FrameType::go_away, 0, 0, 1);
    co_await asio::async_write(raw, asio::buffer(input), asio::use_awaitable);
    co_await server.wait_closed();
    auto err = server.error();
    EXPECT_TRUE(err && err->message().find("protocol error") != std::string::npos);
  });
}

// Both ways of closing locally tell the peer with GoAway (normal) before the
// connection ends.
TEST(MuxSessionClose, LocalCloseSendsGoAwayThenEnds) {
  for (bool drop_last_copy : {false, true}) {
    SCOPED_TRACE(drop_last_copy ? "last copy dropped" : "close()");
    run([&]() -> awaitable<void> {
      auto [raw, ours] = co_await socket_pair();
      auto session = Session::start(net::make_byte_stream(std::move(ours)), Mode::client);
      // Assigning an empty Session releases the only handle the test holds, so the close has to
      // come from that release.
      if (drop_last_copy) session = Session();
      else session.close();
      Bytes got(64);
      auto [ec, n] = co_await asio::async_read(raw, asio::buffer(got), asio::as_tuple(asio::use_awaitable));
      EXPECT_EQ(ec, asio::error::eof);
      got.resize(n);
      EXPECT_EQ(got, frame(FrameType::go_away, 0, 0, 0));
    });
  }
}

}  // namespace
}  // namespace orvantis::mux::test
