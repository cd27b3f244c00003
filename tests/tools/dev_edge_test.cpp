// The dev Edge executable against a client made of our TLS, Yamux and frames.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <gmock/gmock.h>

#include "tests/config/temp_dir.hpp"
#include "tests/support/eventually.hpp"
#include "tests/tools/edge_client.hpp"
#include "tests/tools/edge_process.hpp"
#include "tools/dev-edge/tls.hpp"

namespace orvantis::dev_edge::test {
namespace {

using namespace asio::experimental::awaitable_operators;
using proto::TunnelProtocol;
using ::testing::HasSubstr;

// Every test ends by stopping the edge; a crash or sanitizer report there fails it.
class DevEdge : public ::testing::Test {
 protected:
  // Both ports are taken from what the edge reports about itself, so a test must call this before
  // it uses port_ or admin_port_; until then they are 0.
  void start(std::vector<std::string> args = {}) {
    edge_ = std::make_unique<EdgeProcess>(std::move(args));
    port_ = edge_->port_of("listening");
    admin_port_ = edge_->port_of("admin");
  }
  void TearDown() override {
    // A test that never called start() has no process to stop, and its teardown checks nothing.
    if (edge_) {
      EXPECT_EQ(edge_->stop(), 0) << edge_->stderr_text();
    }
  }
  std::unique_ptr<EdgeProcess> edge_;
  std::uint16_t port_ = 0;
  std::uint16_t admin_port_ = 0;
};

// Whether the Edge has let go of the public ports from `base` (TCP, then UDP):
// both bind here as the Edge binds them.
bool public_ports_free(std::uint16_t base) {
  // The probes use the error_code form of bind, so a port still held turns into a false result and
  // not an exception. Both sockets close on return, which leaves the ports free for the next
  // listener.
  asio::io_context io;
  const auto loopback = asio::ip::make_address("127.0.0.1");
  boost::system::error_code tcp_error, udp_error;
  tcp::acceptor tcp_probe(io, tcp::v4());
  // Lets the bind succeed while old connections on the port linger in TIME_WAIT. A socket that
  // still listens there makes it fail all the same, and that is the case being looked for.
  tcp_probe.set_option(tcp::acceptor::reuse_address(true));
  tcp_probe.bind({loopback, base}, tcp_error);
  udp::socket udp_probe(io, udp::v4());
  udp_probe.bind({loopback, static_cast<std::uint16_t>(base + 1)}, udp_error);
  return !tcp_error && !udp_error;
}

std::uint16_t port_in_url(const std::string& url) {
  return static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
}

TEST_F(DevEdge, HelloGetsOneEndpointPerRequestWithTheConfiguredFields) {
  start({"--speed", "1250000", "--auth", "basic", "--heartbeat", "7", "--edge-code", "test-edge", "--free-tier"});
  // Filled in by the coroutine and checked after it, because ASSERT_ macros contain a plain
  // return, which a coroutine body may not have.
  proto::ServerHello got;
  run([&]() -> awaitable<void> {
    std::vector<proto::TunnelRequest> requests{request(TunnelProtocol::Http, "localhost:3000"),
                                               request(TunnelProtocol::Tcp, "127.0.0.1:22", "t-fixed"),
                                               request(TunnelProtocol::Udp, "127.0.0.1:27015")};
    auto [client, reply] = co_await hello(port_, requests);
    got = co_await expect_server_hello(reply);
  });
  EXPECT_EQ(got.edge_code, "test-edge");
  EXPECT_EQ(got.heartbeat_interval_secs, 7);
  EXPECT_FALSE(got.session_id.empty());
  // Fatal on a mismatch, since the loop and the checks after it index three endpoints.
  ASSERT_EQ(got.endpoints.size(), 3u);
  const char* schemes[] = {"http://127.0.0.1:", "tcp://127.0.0.1:", "udp://127.0.0.1:"};
  const char* targets[] = {"localhost:3000", "127.0.0.1:22", "127.0.0.1:27015"};
  // Endpoints are matched to requests by position, so this also checks that the reply keeps the
  // order of the requests.
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& e = got.endpoints[i];
    SCOPED_TRACE(e.public_url);
    EXPECT_TRUE(e.public_url.starts_with(schemes[i]));
    ASSERT_TRUE(e.public_port);
    EXPECT_EQ(port_in_url(e.public_url), *e.public_port);
    EXPECT_EQ(e.public_host, "127.0.0.1");
    EXPECT_EQ(e.local_target, targets[i]);
    EXPECT_EQ(e.speed_limit_bps, 1250000u);
    EXPECT_EQ(e.auth_mode, "basic");
    EXPECT_TRUE(e.is_free_tier);
    const char* names[] = {"http", "tcp", "udp"};
    EXPECT_TRUE(
        edge_->line("tunnel " + e.tunnel_id + " " + names[i] + " public 127.0.0.1:" + std::to_string(*e.public_port)))
        << "stdout lacks the tunnel line";
  }
  // An id the client asks for is kept; the two requests without one must get ids that differ from
  // each other.
  EXPECT_EQ(got.endpoints[1].tunnel_id, "t-fixed");
  EXPECT_NE(got.endpoints[0].tunnel_id, got.endpoints[2].tunnel_id);
  EXPECT_TRUE(edge_->line("session " + got.session_id + " accepted 3"));
}

TEST_F(DevEdge, EchoTargetOptionAnswersWithAForeignTarget) {
  start({"--echo-target", "10.9.9.9:80"});
  run([&]() -> awaitable<void> {
    std::vector<proto::TunnelRequest> requests{request(TunnelProtocol::Http, "localhost:3000")};
    auto [client, reply] = co_await hello(port_, requests);
    // The request named localhost:3000, so the reply shows the option's value in place of the
    // client's own target.
    auto got = co_await expect_server_hello(reply);
    EXPECT_EQ(got.endpoints.at(0).local_target, "10.9.9.9:80");
  });
}

TEST_F(DevEdge, PublicBasePortGivesStablePortsAcrossReconnects) {
  // Pick a free range by asking the kernel for one port and starting there.
  std::uint16_t base = 0;
  {
    // The probe lives in a block of its own so that its port is released before the edge starts
    // and wants to listen there.
    asio::io_context io;
    tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
    base = probe.local_endpoint().port();
  }
  start({"--public-base-port", std::to_string(base)});
  run([&]() -> awaitable<void> {
    // Both rounds talk to the same edge process, so the second one shows that the ports are given
    // out again from the base and do not move on to base + 2.
    for (int attempt = 0; attempt < 2; ++attempt) {
      std::vector<proto::TunnelRequest> requests{request(TunnelProtocol::Tcp, "127.0.0.1:1"),
                                                 request(TunnelProtocol::Udp, "127.0.0.1:2")};
      auto [client, reply] = co_await hello(port_, requests);
      auto got = co_await expect_server_hello(reply);
      // Ports follow the order of the requests: with a base of 40000 the TCP tunnel gets 40000 and
      // the UDP tunnel 40001, the pair that public_ports_free probes.
      EXPECT_EQ(got.endpoints.at(0).public_port, base);
      EXPECT_EQ(got.endpoints.at(1).public_port, base + 1);
      // The connection has to be gone and its ports released before the next hello, or the second
      // round would ask for ports that the first one still holds.
      client->mux.close();
      co_await client->mux.wait_closed();
      // The edge closes the old listeners once it sees the connection go.
      EXPECT_TRUE(orvantis::testing::eventually([&] { return public_ports_free(base); }));
    }
  });
}

// One way to be refused: how the edge is started, what the client sends, and the code and text it
// must get back.
struct RejectCase {
  const char* name;
  std::vector<std::string> args;
  std::string token;
  bool busy_port;  // ask for a TCP port that is already taken
  proto::RejectCode code;
  // Needs to be only a part of the message received, so the edge may add details such as the
  // cause.
  std::string message;
};

class DevEdgeReject : public DevEdge, public ::testing::WithParamInterface<RejectCase> {};

TEST_P(DevEdgeReject, AnswersServerRejectAndHangsUp) {
  const auto& c = GetParam();
  start(c.args);
  asio::io_context io;
  // Stays open until the test ends, which keeps its port busy during the hello. The cases without
  // busy_port open it too but never ask for its port.
  tcp::acceptor taken(io, {asio::ip::make_address("127.0.0.1"), 0});
  auto wished = c.busy_port ? std::optional(taken.local_endpoint().port()) : std::nullopt;
  run([&]() -> awaitable<void> {
    std::vector<proto::TunnelRequest> requests{request(TunnelProtocol::Tcp, "127.0.0.1:22", std::nullopt, wished)};
    auto [client, reply] = co_await hello(port_, requests, c.token);
    auto* rejection = std::get_if<proto::ServerReject>(&reply);
    // A throw ends the coroutine here, where ASSERT_ cannot be used, and the text tells which
    // message came in place of the rejection.
    if (!rejection) throw std::runtime_error("expected ServerReject, got " + proto::debug_string(reply));
    EXPECT_EQ(rejection->code, c.code);
    EXPECT_THAT(rejection->message, HasSubstr(c.message));
    // An empty result means the stream ended. Any further message after the rejection would be
    // returned here and fail the check.
    auto after_reject = co_await client->try_next();
    EXPECT_FALSE(after_reject) << "control stream should end after a rejection";
  });
  auto rejected = edge_->line("session ");
  ASSERT_TRUE(rejected);
  // Only the end of the line is compared, as the part between "session " and " rejected " is not
  // known to the test.
  EXPECT_TRUE(rejected->ends_with(" rejected " + std::string(proto::to_string(c.code)))) << *rejected;
}

// The cases differ in what causes the refusal: an option that rejects a good hello, a token other
// than the one the edge was given, and a public port that cannot be bound. The last line turns
// each name into the test's suffix, so names must be unique and hold no spaces.
INSTANTIATE_TEST_SUITE_P(
    Cases, DevEdgeReject,
    ::testing::Values(
        RejectCase{"Configured",
                   {"--reject", "QuotaExceeded", "--reject-message", "quota full"},
                   "token",
                   false,
                   proto::RejectCode::QuotaExceeded,
                   "quota full"},
        RejectCase{
            "WrongToken", {"--token", "secret"}, "wrong", false, proto::RejectCode::Unauthorized, "invalid token"},
        RejectCase{"BusyWishedPort", {}, "token", true, proto::RejectCode::PortUnavailable, "cannot listen"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DevEdge, RejectTimesRejectsOnlyTheFirstHellos) {
  start({"--reject", "InternalError", "--reject-times", "1"});
  run([&]() -> awaitable<void> {
    std::vector<proto::TunnelRequest> requests{request(TunnelProtocol::Http, "localhost:3000")};
    auto first = co_await hello(port_, requests);
    EXPECT_TRUE(std::holds_alternative<proto::ServerReject>(first.second));
    // The same edge gets both hellos with the same requests, so the only difference is that its
    // one configured rejection is used up.
    auto second = co_await hello(port_, requests);
    co_await expect_server_hello(second.second);
  });
}

// A public TCP connection becomes a stream with a TcpStream header; the client
// side echoes, and half-closes travel both ways.
TEST_F(DevEdge, PublicTcpConnectionArrivesAsStreamAndEchoes) {
  start();
  run([&]() -> awaitable<void> {
    std::vector<proto::TunnelRequest> requests{request(TunnelProtocol::Tcp, "127.0.0.1:22")};
    auto [client, reply] = co_await hello(port_, requests);
    auto endpoint = (co_await expect_server_hello(reply)).endpoints.at(0);
    auto visitor = co_await connect_tcp(*endpoint.public_port);
    // The visitor has not sent anything yet: connecting is enough for the edge to open the stream
    // and write its header.
    auto stream = must(co_await client->mux.accept());
    proto::FrameReader frames;
    auto header = co_await read_record<proto::StreamHeader>(stream, frames);
    // The header carries the visitor's own address and port as the edge saw them, so they are
    // compared with the local end of the visitor's socket.
    EXPECT_EQ(
        header,
        (proto::StreamHeader{proto::TcpStream{endpoint.tunnel_id, "127.0.0.1", visitor.local_endpoint().port()}}));

    // At 3 MiB this is twelve times a 256 KiB stream window, so the transfer cannot finish unless
    // credit is given back along the way, in both directions.
    std::vector<std::uint8_t> data(3 * 1024 * 1024);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    auto echo = [&]() -> awaitable<void> {
      std::vector<std::uint8_t> buf(50000);
      for (;;) {
        auto n = must(co_await stream.read_some(buf));
        // Zero bytes is the end of the stream, caused by the visitor's shutdown. Closing the write
        // side in turn is what lets receive() see its end of file.
        if (n == 0) break;
        if (!(co_await stream.write_all({buf.data(), n}))) throw std::runtime_error("echo write");
      }
      (void)stream.close_write();
    };
    auto send = [&]() -> awaitable<void> {
      co_await asio::async_write(visitor, asio::buffer(data), asio::use_awaitable);
      visitor.shutdown(tcp::socket::shutdown_send);
    };
    auto receive = [&]() -> awaitable<std::vector<std::uint8_t>> {
      std::vector<std::uint8_t> got(data.size());
      co_await asio::async_read(visitor, asio::buffer(got), asio::use_awaitable);
      // One read beyond the expected size shows two things: that no surplus byte follows the data
      // and that the connection ends with a FIN and not a reset.
      std::uint8_t extra;
      auto [ec, n] = co_await visitor.async_read_some(asio::buffer(&extra, 1), asio::as_tuple(asio::use_awaitable));
      EXPECT_EQ(ec, asio::error::eof) << "the client's FIN should reach the visitor";
      co_return got;
    };
    // The three must run side by side. One after the other, the sender would stall once windows
    // and buffers were full, with nobody reading the echo. The first two return nothing, so the
    // combined result is just the vector from receive(), and an exception in one of them cancels
    // the others.
    auto got = co_await (echo() && send() && receive());
    EXPECT_TRUE(got == data);
  });
}

// A stream that fails is a cut: the visitor reads what was sent, then a reset,
// never a clean end it could take for the whole answer.
TEST_F(DevEdge, AFailedStreamResetsItsVisitor) {
  start();
  // One edge serves both rounds, so the first failure must also leave it able to accept a new
  // session.
  for (bool whole_connection : {false, true}) {
    SCOPED_TRACE(whole_connection ? "the client's connection closes" : "the client resets the stream");
    run([&]() -> awaitable<void> {
      std::vector<proto::TunnelRequest> requests{request(TunnelProtocol::Tcp, "127.0.0.1:22")};
      auto [client, reply] = co_await hello(port_, requests);
      auto endpoint = (co_await expect_server_hello(reply)).endpoints.at(0);
      auto visitor = co_await connect_tcp(*endpoint.public_port);
      auto stream = must(co_await client->mux.accept());
      proto::FrameReader frames;
      (void)co_await read_record<proto::StreamHeader>(stream, frames);
      const Status sent = co_await stream.write_all(bytes_of("part"));
      EXPECT_TRUE(sent);
      std::array<char, 4> got{};
      // Taking the four bytes before the failure is caused proves that they arrived, and leaves
      // the next read to show nothing but how the connection ended.
      co_await asio::async_read(visitor, asio::buffer(got), asio::use_awaitable);
      if (whole_connection) {
        // Closing the whole connection takes the stream down with it, without a reset of that
        // stream by the client. The visitor has to see the same result as in the other round.
        client->mux.close();
      } else {
        stream.reset();
      }
      std::uint8_t extra;
      auto [ec, n] = co_await visitor.async_read_some(asio::buffer(&extra, 1), asio::as_tuple(asio::use_awaitable));
      EXPECT_EQ(ec, asio::error::connection_reset) << ec.message();
    });
  }
}

// The i / 251 term keeps blocks of 256 bytes from being alike, which i * 7 alone would make them:
// byte 0 is 0, but byte 256 is 1792 + 1, which is 1 after the cast. A lost or swapped block
// therefore shows. The start of the second 256 KiB window, byte 262144, gives 20.
std::uint8_t pattern_byte(std::size_t i) { return static_cast<std::uint8_t>(i * 7 + i / 251); }

// Once `progress` has stopped moving for half a second (the writer waits for
// credit) or has reached `total`: its value then.
awaitable<std::size_t> held_back(const std::size_t& progress, std::size_t total) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  std::size_t last = progress;
  // Five equal samples in a row, 100 ms apart, count as stopped, and a change sets the count back
  // to 0. If the value moves in the first round and then rests, the result comes after 600 ms. A
  // writer that never rests ends the loop after 150 rounds, about 15 seconds, with its latest
  // value.
  for (int still = 0, i = 0; still < 5 && i < 150; ++i) {
    timer.expires_after(std::chrono::milliseconds(100));
    co_await timer.async_wait(asio::use_awaitable);  // check-tests: allow fixed-sleep (stillness is what it measures)
    still = progress == last ? still + 1 : 0;
    // progress refers to the writer's live counter, which moves on while the timer is awaited, so
    // each round has to keep its own copy to compare with.
    last = progress;
    if (last == total) break;
  }
  co_return last;
}

// A visitor that does not read holds its stream back: the Edge gives credit
// again only as the visitor's socket takes bytes, so the client gets to send
// one stream window plus the socket buffers, not the whole answer. Reading
// releases it, and every byte arrives in order.
TEST_F(DevEdge, StalledVisitorHoldsBackItsStreamUntilItReads) {
  start();
  run([&]() -> awaitable<void> {
    std::vector<proto::TunnelRequest> requests{request(TunnelProtocol::Tcp, "127.0.0.1:22")};
    auto [client, reply] = co_await hello(port_, requests);
    auto endpoint = (co_await expect_server_hello(reply)).endpoints.at(0);
    // Opened by hand because the buffer size has to be set between opening and connecting, which a
    // helper that returns a connected socket does not allow.
    tcp::socket visitor(co_await asio::this_coro::executor);
    visitor.open(tcp::v4());
    visitor.set_option(asio::socket_base::receive_buffer_size(64 * 1024));  // before connecting: a fixed window
    const tcp::endpoint public_side(asio::ip::make_address("127.0.0.1"), *endpoint.public_port);
    co_await visitor.async_connect(public_side, asio::use_awaitable);
    auto stream = must(co_await client->mux.accept());
    proto::FrameReader frames;
    co_await read_record<proto::StreamHeader>(stream, frames);

    // Sixteen times the limit below, so an edge that does not hold the stream back ends up far
    // beyond it. It is also an exact multiple of the 16 KiB pieces, so sent lands on total, which
    // held_back compares for equality.
    constexpr std::size_t total = 16u << 20;
    // One window (256 KiB), a copy buffer and both socket buffers (each 128 KiB
    // at most as set), with room to spare; a whole answer is far beyond.
    constexpr std::size_t limit = 1u << 20;
    std::size_t sent = 0;
    auto send = [&]() -> awaitable<void> {
      std::vector<std::uint8_t> piece(16 * 1024);
      while (sent < total) {
        for (std::size_t i = 0; i < piece.size(); ++i) piece[i] = pattern_byte(sent + i);
        if (!(co_await stream.write_all(piece))) throw std::runtime_error("stream write");
        // Counted only after the whole piece has been accepted, so the counter stands still while
        // write_all waits for credit.
        sent += piece.size();
      }
      (void)stream.close_write();
    };
    auto stall_then_read = [&]() -> awaitable<void> {
      // Nothing may read from the visitor before this returns, or the socket would take more bytes
      // and the figure would no longer measure a stalled visitor.
      const std::size_t held = co_await held_back(sent, total);
      EXPECT_LE(held, limit) << "the client could send " << held << " bytes to a visitor that read none";
      std::vector<std::uint8_t> got(total);
      co_await asio::async_read(visitor, asio::buffer(got), asio::use_awaitable);
      // Mismatches are added up and checked once, since a check per byte could report up to 16
      // million failures.
      std::size_t wrong = 0;
      for (std::size_t i = 0; i < total; ++i) wrong += got[i] != pattern_byte(i);
      EXPECT_EQ(wrong, 0u);
      std::uint8_t extra;
      auto [ec, n] = co_await visitor.async_read_some(asio::buffer(&extra, 1), asio::as_tuple(asio::use_awaitable));
      EXPECT_EQ(ec, asio::error::eof) << "the client's FIN should reach the visitor";
    };
    // send() cannot finish until the other side reads, and the other side needs it to be writing,
    // so the two have to run together.
    co_await (send() && stall_then_read());
  });
}

TEST_F(DevEdge, SuspendedTunnelTurnsVisitorsAwayUntilResumed) {
  start();
  run([&]() -> awaitable<void> {
    std::vector<proto::TunnelRequest> requests{request(TunnelProtocol::Tcp, "127.0.0.1:22", "t1")};
    auto [client, reply] = co_await hello(port_, requests);
    auto port = *(co_await expect_server_hello(reply)).endpoints.at(0).public_port;
    // The 0 is the speed limit and the 1 marks the tunnel as suspended. The reply "ok 1" gives the
    // number of sessions the command reached, here the one client.
    EXPECT_EQ(admin(admin_port_, "policy t1 0 1"), "ok 1\n");
    co_await client->next();  // the PolicyUpdate
    // Connecting still works, as the port stays open during a suspension. The refusal shows on the
    // first read.
    auto turned_away = co_await connect_tcp(port);
    std::uint8_t byte;
    auto [ec, n] = co_await turned_away.async_read_some(asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
    // Either way of closing is accepted: what matters is that the visitor gets no data and is not
    // left waiting.
    EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();

    EXPECT_EQ(admin(admin_port_, "policy t1 0 0"), "ok 1\n");
    // Takes the second PolicyUpdate off the control stream, so the client has been told of the
    // resumption before the new visitor arrives.
    co_await client->next();
    auto welcome = co_await connect_tcp(port);
    auto stream = must(co_await client->mux.accept());
    proto::FrameReader frames;
    auto header = co_await read_record<proto::StreamHeader>(stream, frames);
    EXPECT_EQ(std::get<proto::TcpStream>(header).tunnel_id, "t1");
  });
}

// Datagrams from two visitors share one relay stream, told apart by peer id;
// replies go back to the visitor of their id, and an unknown id is dropped.
TEST_F(DevEdge, UdpDatagramsTravelOnRelayStreamWithPeerIds) {
  start();
  run([&]() -> awaitable<void> {
    std::vector<proto::TunnelRequest> requests{request(TunnelProtocol::Udp, "127.0.0.1:27015")};
    auto [client, reply] = co_await hello(port_, requests);
    auto endpoint = (co_await expect_server_hello(reply)).endpoints.at(0);
    auto ex = co_await asio::this_coro::executor;
    udp::endpoint public_side(asio::ip::make_address("127.0.0.1"), *endpoint.public_port);
    udp::socket a(ex, {asio::ip::make_address("127.0.0.1"), 0});
    udp::socket b(ex, {asio::ip::make_address("127.0.0.1"), 0});
    co_await a.async_send_to(asio::buffer(std::string_view("a1")), public_side, asio::use_awaitable);
    auto relay = must(co_await client->mux.accept());
    proto::FrameReader frames;
    // co_await stays out of assertion macros: GCC 12 mishandles temporaries there.
    auto header = co_await read_record<proto::StreamHeader>(relay, frames);
    EXPECT_EQ(header, (proto::StreamHeader{proto::UdpRelay{endpoint.tunnel_id}}));
    auto a1 = co_await read_record<proto::UdpDatagram>(relay, frames);
    co_await b.async_send_to(asio::buffer(std::string_view("b1")), public_side, asio::use_awaitable);
    auto b1 = co_await read_record<proto::UdpDatagram>(relay, frames);
    co_await a.async_send_to(asio::buffer(std::string_view("a2")), public_side, asio::use_awaitable);
    auto a2 = co_await read_record<proto::UdpDatagram>(relay, frames);
    EXPECT_EQ(text_of(a1.payload) + text_of(b1.payload) + text_of(a2.payload), "a1b1a2");
    EXPECT_EQ(a1.peer_id, a2.peer_id);
    EXPECT_NE(a1.peer_id, b1.peer_id);
    // Each datagram names its sender's address.
    const auto named = [](const udp::socket& s) {
      return proto::UdpPeerAddress{s.local_endpoint().address().to_string(), s.local_endpoint().port()};
    };
    EXPECT_EQ(a1.peer_addr, named(a));
    EXPECT_EQ(b1.peer_addr, named(b));
    EXPECT_EQ(a2.peer_addr, named(a));

    auto reply_to = [&](std::uint32_t peer, std::string_view text) -> awaitable<void> {
      const proto::UdpDatagram datagram{peer, proto::Bytes(text.begin(), text.end()), std::nullopt};
      auto st = co_await write_record(relay, datagram);
      if (!st) throw std::runtime_error("relay write");
    };
    co_await reply_to(999999, "nobody");
    co_await reply_to(b1.peer_id, "to-b");
    co_await reply_to(a1.peer_id, "to-a");
    char buf[64];
    udp::endpoint from;
    auto n = co_await b.async_receive_from(asio::buffer(buf), from, asio::use_awaitable);
    EXPECT_EQ(std::string(buf, n), "to-b");
    EXPECT_EQ(from, public_side);
    n = co_await a.async_receive_from(asio::buffer(buf), from, asio::use_awaitable);
    EXPECT_EQ(std::string(buf, n), "to-a");
  });
}

TEST_F(DevEdge, HeartbeatIsAnswered) {
  start();
  std::string session_id;
  run([&]() -> awaitable<void> {
    // No tunnels are needed for a session: an empty list is still answered with a ServerHello and
    // an id.
    std::vector<proto::TunnelRequest> requests{};
    auto [client, reply] = co_await hello(port_, requests);
    session_id = (co_await expect_server_hello(reply)).session_id;
    const proto::ControlMessage beat = proto::Heartbeat{1234};
    co_await client->send(beat);
    auto ack = co_await client->next();
    if (!std::holds_alternative<proto::HeartbeatAck>(ack)) throw std::runtime_error(proto::debug_string(ack));
    // The bound is far above the 1234 that was sent, so an ack that merely repeated the client's
    // value would fail. The client's own value is looked for in the edge's output below.
    EXPECT_GT(std::get<proto::HeartbeatAck>(ack).timestamp_ms, 1'600'000'000'000u);
  });
  EXPECT_TRUE(edge_->line("heartbeat " + session_id + " 1234"));
}

// Each admin command reaches the connected client as the control message it names.
TEST_F(DevEdge, AdminCommandsReachTheClientInOrder) {
  start();
  // The policy fields are tunnel, speed limit, suspended flag, auth mode and message, and the
  // message runs to the end of the line, spaces included. Leaving out a trailing field or writing
  // "-" gives no value, while a pair of quotes gives an empty text, which is not the same. The raw
  // command sends the given hex bytes as the message, so 0501 arrives as HeartbeatAck{1}.
  const std::vector<std::pair<std::string, proto::ControlMessage>> cases{
      {"policy t1 1250000 0", proto::PolicyUpdate{"t1", 1250000, false, std::nullopt, std::nullopt}},
      {"policy t1 0 1 basic over quota", proto::PolicyUpdate{"t1", 0, true, "basic", "over quota"}},
      {"policy other 5 0 - \"\"", proto::PolicyUpdate{"other", 5, false, std::nullopt, ""}},
      {"drain 3", proto::DrainReconnect{3}},
      {"raw 0501", proto::HeartbeatAck{1}},
  };
  run([&]() -> awaitable<void> {
    std::vector<proto::TunnelRequest> requests{request(TunnelProtocol::Http, "localhost:3000", "t1")};
    auto [client, reply] = co_await hello(port_, requests);
    co_await expect_server_hello(reply);
    // All commands are issued before the first message is read, so the loop after this one checks
    // that the messages queue up in the order of the commands.
    for (const auto& [command, message] : cases) EXPECT_EQ(admin(admin_port_, command), "ok 1\n") << command;
    for (const auto& [command, message] : cases) {
      auto got = co_await client->next();
      EXPECT_EQ(got, message) << command;
    }
    auto listing = admin(admin_port_, "sessions");
    EXPECT_THAT(listing, ::testing::MatchesRegex("session [0-9a-f]+ t1\nok 1\n"));
    EXPECT_EQ(admin(admin_port_, "close-control"), "ok 1\n");
    // The messages were all consumed above, so an empty result here can only be the end of the
    // control stream.
    auto after_fin = co_await client->try_next();
    EXPECT_FALSE(after_fin) << "close-control should end the control stream";
  });
  // An argument that is not a number is answered with an error in place of an "ok" count.
  EXPECT_THAT(admin(admin_port_, "drain x"), HasSubstr("error"));
}

TEST_F(DevEdge, AdminDropCutsTheConnection) {
  start();
  std::string session_id;
  run([&]() -> awaitable<void> {
    std::vector<proto::TunnelRequest> requests{request(TunnelProtocol::Tcp, "127.0.0.1:22")};
    auto [client, reply] = co_await hello(port_, requests);
    session_id = (co_await expect_server_hello(reply)).session_id;
    EXPECT_EQ(admin(admin_port_, "drop"), "ok 1\n");
    // Returns once the client side notices the cut. The client never closes the connection itself,
    // so the test would not get past this line if the drop had no effect.
    co_await client->mux.wait_closed();
  });
  EXPECT_TRUE(edge_->line("session " + session_id + " closed"));
  // The count falls to 0 because the only session is gone. Dropping with nobody connected is a
  // valid command and not an error.
  EXPECT_EQ(admin(admin_port_, "drop"), "ok 0\n");
}

// Whatever a client sends, the edge drops only that connection.
struct BadInput {
  const char* name;
  bool tls;           // false: the bytes go on plain TCP
  std::string bytes;  // written on the control stream (or the socket)
};

// Combines the edge fixture with one BadInput per test, so each bad input meets a freshly started
// edge.
class DevEdgeBadInput : public DevEdge, public ::testing::WithParamInterface<BadInput> {};

TEST_P(DevEdgeBadInput, DropsTheConnectionAndServesTheNext) {
  const auto& c = GetParam();
  start();
  run([&]() -> awaitable<void> {
    if (!c.tls) {
      auto socket = co_await connect_tcp(port_);
      co_await asio::async_write(socket, asio::buffer(c.bytes), asio::use_awaitable);
      char buf[256];
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      // Data in the answer would leave ec empty, so the edge has to end the connection without
      // sending a byte. Both an end of file and a reset pass.
      EXPECT_TRUE(ec) << "expected the edge to hang up";
    } else {
      auto client = co_await connect_client(port_);
      // The bytes go straight onto the control stream without the message encoder, which could not
      // produce them. Closing the write side afterwards tells the edge that an unfinished message
      // will not be completed.
      if (!(co_await client->control.write_all(bytes_of(c.bytes)))) throw std::runtime_error("write");
      (void)client->control.close_write();
      auto after_bad = co_await client->try_next();
      EXPECT_FALSE(after_bad);
    }
    std::vector<proto::TunnelRequest> requests{request(TunnelProtocol::Http, "localhost:3000")};
    // A full hello on a new connection to the same process shows that the bad input cost only its
    // own connection.
    auto [good, reply] = co_await hello(port_, requests);
    co_await expect_server_hello(reply);
  });
}

// Inputs with zero bytes are built with an explicit length, since a plain literal would end at the
// first zero and be empty. The length has to be kept in step with the literal: for TruncatedHello
// it is 8 while the literal has 9 bytes, so the final k is not sent.
INSTANTIATE_TEST_SUITE_P(Cases, DevEdgeBadInput,
                         ::testing::Values(BadInput{"PlainHttpInsteadOfTls", false,
                                                    "GET / HTTP/1.1\r\nHost: x\r\n\r\n"},
                                           BadInput{"UnknownMessageIndex", true, std::string("\0\0\0\1\x09", 5)},
                                           BadInput{"OversizedLength", true, std::string("\0\x01\0\x01", 4)},
                                           BadInput{"TruncatedHello", true, std::string("\0\0\0\x10\0\x05tok", 8)},
                                           BadInput{"HeartbeatBeforeHello", true, std::string("\0\0\0\2\1\1", 6)}),
                         [](const auto& info) { return std::string(info.param.name); });

// The certificate in use, written out with --cert-out, lets a verifying
// client in for both names a local client uses.
class DevEdgeCertificate : public DevEdge, public ::testing::WithParamInterface<bool> {};

TEST_P(DevEdgeCertificate, VerifiesForLocalhostAndLoopbackAddress) {
  const bool given = GetParam();
  // A folder of its own: both cases run at once under ctest -j.
  const orvantis::testing::TempDir temp;
  const std::string out = (temp / "dev-edge-cert-out.pem").string();
  std::vector<std::string> args{"--cert-out", out};
  std::string given_cert;
  if (given) {
    // Making the pair here gives the test the exact text of the certificate, to compare with what
    // the edge writes out.
    auto pem = must(generate_self_signed());
    given_cert = pem.cert;
    args.insert(args.end(), {"--cert", temp.write("dev-edge-cert.pem", pem.cert).string(), "--key",
                             temp.write("dev-edge-key.pem", pem.key).string()});
  }
  start(args);
  if (given) {
    // Without this, an edge that ignored --cert and wrote out one of its own would still pass the
    // handshakes below.
    EXPECT_EQ(orvantis::testing::TempDir::read(out), given_cert);
  }
  for (const char* name : {"localhost", "127.0.0.1"}) {
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    // A new context trusts nothing by itself, so the written file is the only thing that can make
    // the handshake succeed.
    ctx.load_verify_file(out);
    ctx.set_verify_mode(asio::ssl::verify_peer);
    // A name is compared with the certificate's DNS names and a numeric address with its IP
    // entries, so the certificate needs both kinds to pass the two rounds.
    ctx.set_verify_callback(asio::ssl::host_name_verification(name));
    run([&]() -> awaitable<void> {
      auto tls = co_await connect_tls(port_, ctx);
      EXPECT_EQ(SSL_version(tls.native_handle()), TLS1_3_VERSION);
    });
  }
}

// The parameter says whether the certificate is handed to the edge: false lets it make its own,
// true passes the pair made by the test.
INSTANTIATE_TEST_SUITE_P(Cases, DevEdgeCertificate, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Given" : "Generated"; });

// Stands outside the DevEdge fixture because that one demands exit status 0 at teardown, while
// this edge is expected to refuse to start.
TEST(DevEdgeCommandLine, NonLoopbackListenerNeedsAllowRemote) {
  EdgeProcess edge({"--listen", "0.0.0.0:0"});
  // The process has to end by itself with status 2; the text on standard error then shows that the
  // address was the cause, as another bad argument might end it too.
  EXPECT_EQ(edge.wait_exit(), 2);
  EXPECT_THAT(edge.stderr_text(), HasSubstr("loopback"));
}

}  // namespace
}  // namespace orvantis::dev_edge::test
