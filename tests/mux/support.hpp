#pragma once
// Loopback plumbing for the Yamux tests: a coroutine runner with a watchdog,
// TCP socket pairs on 127.0.0.1 and session pairs over them, TLS 1.3 contexts.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "net/tls_stream.hpp"
#include "mux/session.hpp"
#include "platform/change_feed.hpp"
#include "tests/mux/loopback.hpp"

namespace orvantis::mux::test {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;

// Runs the coroutine to completion on `threads` threads; a hang fails the test
// instead of stalling the suite.
inline void run(std::function<awaitable<void>()> body, int threads = 1) {
  asio::io_context io(threads);
  bool done = false;
  std::exception_ptr failure;
  asio::co_spawn(io, body(), [&](std::exception_ptr e) {
    failure = e;
    done = true;
    io.stop();
  });
  std::vector<std::thread> extra;
  for (int i = 1; i < threads; ++i)
    extra.emplace_back([&] { io.run_for(std::chrono::seconds(120)); });  // check-tests: allow fixed-sleep (a limit)
  io.run_for(std::chrono::seconds(120));                                 // check-tests: allow fixed-sleep (a limit)
  io.stop();
  for (auto& t : extra) t.join();
  ASSERT_TRUE(done) << "test coroutine did not finish";
  if (failure) std::rethrow_exception(failure);
}

using TlsTcp = asio::ssl::stream<tcp::socket>;

// TLS 1.3 only; the server has a throwaway self-signed certificate and the
// client does not verify it.
struct TlsContexts {
  asio::ssl::context server{asio::ssl::context::tls_server};
  asio::ssl::context client{asio::ssl::context::tls_client};

  TlsContexts() {
    use_throwaway_certificate(server.native_handle());
    SSL_CTX_set_min_proto_version(server.native_handle(), TLS1_3_VERSION);
    SSL_CTX_set_min_proto_version(client.native_handle(), TLS1_3_VERSION);
  }
};

inline TlsContexts& tls_contexts() {
  static TlsContexts c;
  return c;
}

struct SessionPair {
  Session client;
  Session server;
};

inline awaitable<SessionPair> session_pair(Config client_config = {}, Config server_config = {}) {
  auto [a, b] = co_await socket_pair();
  SessionPair pair;
  pair.client = Session::start(net::make_byte_stream(std::move(a)), Mode::client, client_config);
  pair.server = Session::start(net::make_byte_stream(std::move(b)), Mode::server, server_config);
  co_return pair;
}

// Deterministic test data and a cheap order-sensitive checksum.
inline std::vector<std::uint8_t> pattern(std::size_t n, std::uint32_t seed = 1) {
  std::vector<std::uint8_t> v(n);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : v) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  return v;
}

inline std::uint64_t checksum(std::uint64_t h, std::span<const std::uint8_t> bytes) {
  for (auto b : bytes) h = (h ^ b) * 1099511628211ull;
  return h;
}
inline constexpr std::uint64_t checksum_start = 14695981039346656037ull;

inline std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Reads until the peer's FIN; an error fails the calling test.
inline awaitable<std::string> read_to_end(Stream s) {
  std::string out;
  std::vector<std::uint8_t> buf(64 * 1024);
  for (;;) {
    auto n = co_await s.read_some(buf);
    if (!n) throw std::runtime_error("read failed: " + n.error().full_text());
    if (*n == 0) co_return out;
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

inline awaitable<void> write_text(Stream s, std::string_view text) {
  auto st = co_await s.write_all(bytes_of(text));
  if (!st) throw std::runtime_error("write failed: " + st.error().full_text());
}

template <class T>
T must(Result<T> r) {
  if (!r) throw std::runtime_error(r.error().full_text());
  return std::move(r).value();
}

// Writes `data` in writes of `piece` bytes (uneven sizes cross frame and window
// boundaries), then finishes with FIN.
inline awaitable<void> send_in_pieces(Stream s, const std::vector<std::uint8_t>& data, std::size_t piece) {
  for (std::size_t off = 0; off < data.size(); off += piece) {
    auto st = co_await s.write_all({data.data() + off, std::min(piece, data.size() - off)});
    if (!st) throw std::runtime_error(st.error().full_text());
  }
  (void)s.close_write();
}

struct Received {
  std::size_t bytes = 0;
  std::uint64_t sum = checksum_start;
};

// Reads until the peer's FIN through a buffer of `buffer` bytes.
inline awaitable<Received> receive_checksummed(Stream s, std::size_t buffer) {
  Received got;
  std::vector<std::uint8_t> buf(buffer);
  for (;;) {
    auto n = must(co_await s.read_some(buf));
    if (n == 0) co_return got;
    got.sum = checksum(got.sum, {buf.data(), n});
    got.bytes += n;
  }
}

// Echoes what the peer sends until its FIN through a buffer of `buffer` bytes,
// then ends its own side.
inline awaitable<void> echo_until_fin(Stream s, std::size_t buffer = 64 * 1024) {
  std::vector<std::uint8_t> buf(buffer);
  for (;;) {
    auto n = must(co_await s.read_some(buf));
    if (n == 0) break;
    if (auto st = co_await s.write_all({buf.data(), n}); !st) throw std::runtime_error(st.error().full_text());
  }
  (void)s.close_write();
}

// Echoes every stream the peer opens until the session ends.
inline awaitable<void> serve_echo(Session session, std::size_t buffer = 64 * 1024) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto s = co_await session.accept();
    if (!s) co_return;
    asio::co_spawn(ex, echo_until_fin(std::move(*s), buffer), asio::detached);
  }
}

}  // namespace orvantis::mux::test
