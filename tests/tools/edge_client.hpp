/*
 * Connects to the dev Edge on loopback in layers: TCP, a TLS handshake, a Yamux session in client
 * mode, then framed control messages on the first stream opened. A test hands its body to run(),
 * which drives it on a single io_context. hello() does the whole connect and greeting, and the
 * client it returns carries on from there. Failed steps throw, and run() rethrows what escapes the
 * body into the test.
 */
#pragma once
// A small client of the dev Edge made of our own pieces: TLS, Yamux in client
// mode, control frames. Test bodies run as coroutines with a watchdog.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "net/tls_stream.hpp"
#include "mux/session.hpp"
#include "proto/frame_io.hpp"
#include "tools/dev-edge/mux_frames.hpp"

namespace orvantis::dev_edge::test {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
using asio::ip::udp;

// The body stays in this parameter until io is destroyed, so a coroutine lambda can use its
// captures throughout. Stopping io on completion ends the run even if session work is still
// pending. If 30 seconds pass first, done is still false and the assertion fails instead of
// hanging.
inline void run(std::function<awaitable<void>()> body) {
  asio::io_context io(1);
  bool done = false;
  std::exception_ptr failure;
  asio::co_spawn(io, body(), [&](std::exception_ptr e) {
    failure = e;
    done = true;
    io.stop();
  });
  io.run_for(std::chrono::seconds(30));  // check-tests: allow fixed-sleep (a limit)
  ASSERT_TRUE(done) << "test coroutine did not finish";
  if (failure) std::rethrow_exception(failure);
}

// Turns an error result into an exception, since the ASSERT macros use a plain return, which a
// coroutine does not allow.
template <class T>
T must(Result<T> r) {
  if (!r) throw std::runtime_error(r.error().full_text());
  return std::move(r).value();
}

// The span borrows the characters, so the string behind the view must outlive it.
inline std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

inline std::string text_of(std::span<const std::uint8_t> b) { return {b.begin(), b.end()}; }

inline proto::TunnelRequest request(proto::TunnelProtocol protocol, std::string target,
                                    std::optional<std::string> tunnel_id = std::nullopt,
                                    std::optional<std::uint16_t> port = std::nullopt) {
  return proto::TunnelRequest{std::move(tunnel_id), protocol, std::move(target), std::nullopt, port, std::nullopt};
}

using TlsStream = asio::ssl::stream<tcp::socket>;

inline asio::ssl::context& trusting_context() {
  // Built on the first call and shared by later ones. With verify_none the handshake goes through
  // even if the certificate's issuer is unknown.
  static asio::ssl::context ctx = [] {
    asio::ssl::context c(asio::ssl::context::tls_client);
    c.set_verify_mode(asio::ssl::verify_none);
    return c;
  }();
  return ctx;
}

inline awaitable<tcp::socket> connect_tcp(std::uint16_t port) {
  tcp::socket socket(co_await asio::this_coro::executor);
  co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
  co_return socket;
}

inline awaitable<TlsStream> connect_tls(std::uint16_t port, asio::ssl::context& ctx = trusting_context()) {
  TlsStream tls(co_await connect_tcp(port), ctx);
  co_await tls.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
  co_return tls;
}

struct EdgeClient {
  mux::Session mux;
  mux::Stream control;
  // The default initialiser reads control, so this must stay declared after it.
  MuxReader in{control};
  proto::FrameReader frames;

  // Hands back a read error as a value, for tests that expect the read to fail; next() throws on
  // it instead.
  awaitable<proto::FrameResult<proto::ControlMessage>> try_next() {
    co_return co_await frames.read<proto::ControlMessage>(in);
  }
  awaitable<proto::ControlMessage> next() {
    auto message = co_await try_next();
    if (!message) throw std::runtime_error("control read: " + proto::to_string(message.error()));
    co_return std::move(*message);
  }
  awaitable<void> send(const proto::ControlMessage& message) {
    auto st = co_await write_record(control, message);
    if (!st) throw std::runtime_error("control write: " + st.error().full_text());
  }
};

inline awaitable<std::unique_ptr<EdgeClient>> connect_client(std::uint16_t port) {
  auto session = mux::Session::start(net::make_byte_stream(co_await connect_tls(port)), mux::Mode::client);
  auto control = must(session.open());
  co_return std::make_unique<EdgeClient>(EdgeClient{session, control, MuxReader{control}, {}});
}

// Connects, sends a ClientHello and returns the client with the first reply.
inline awaitable<std::pair<std::unique_ptr<EdgeClient>, proto::ControlMessage>> hello(
    std::uint16_t port, std::vector<proto::TunnelRequest> requests, std::string token = "token") {
  auto client = co_await connect_client(port);
  // Named: GCC 12 destroys some temporaries of a co_await expression twice.
  const proto::ControlMessage message = proto::ClientHello{std::move(token), "0.1.0", "linux", std::move(requests)};
  co_await client->send(message);
  // The kind of reply is not checked here; expect_server_hello() does that.
  auto reply = co_await client->next();
  co_return std::pair{std::move(client), std::move(reply)};
}

// The coroutine keeps a reference and starts only when awaited, so the reply must live until it
// finishes.
inline awaitable<proto::ServerHello> expect_server_hello(const proto::ControlMessage& reply) {
  auto* hello = std::get_if<proto::ServerHello>(&reply);
  if (!hello) throw std::runtime_error("expected ServerHello, got " + proto::debug_string(reply));
  co_return *hello;
}

template <class Record>
awaitable<Record> read_record(mux::Stream stream, proto::FrameReader& frames) {
  // The MuxReader is new on each call, but the FrameReader belongs to the caller and must outlive
  // the read.
  MuxReader in(stream);
  auto record = co_await frames.read<Record>(in);
  if (!record) throw std::runtime_error("frame read: " + proto::to_string(record.error()));
  co_return std::move(*record);
}

}  // namespace orvantis::dev_edge::test
