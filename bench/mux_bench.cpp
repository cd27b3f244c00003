// Yamux benchmark (not a test): single-stream throughput over loopback, plain
// TCP and TLS 1.3, our Yamux against itself and against the Go peer, with the
// Go pair as reference; then heap use of 1,000 idle streams.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <malloc.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "mux/session.hpp"

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
using namespace orvantis::mux;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t total_bytes = 256u * 1024 * 1024;

template <class T>
T must(orvantis::Result<T> r) {
  if (!r) throw std::runtime_error(r.error().full_text());
  return std::move(r).value();
}

// A throwaway self-signed P-256 certificate for the TLS server side.
void use_fresh_certificate(asio::ssl::context& ctx) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(cert, X509_get_subject_name(cert));
  X509_sign(cert, key, EVP_sha256());
  SSL_CTX_use_certificate(ctx.native_handle(), cert);
  SSL_CTX_use_PrivateKey(ctx.native_handle(), key);
  X509_free(cert);
  EVP_PKEY_free(key);
}

awaitable<std::pair<tcp::socket, tcp::socket>> socket_pair() {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0});
  tcp::socket a(ex);
  co_await a.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
  tcp::socket b = co_await acceptor.async_accept(asio::use_awaitable);
  a.set_option(tcp::no_delay(true));
  b.set_option(tcp::no_delay(true));
  co_return std::pair{std::move(a), std::move(b)};
}

awaitable<std::pair<Session, Session>> session_pair(bool tls) {
  auto [a, b] = co_await socket_pair();
  if (!tls) {
    std::pair<Session, Session> out;
    out.first = Session::start(make_byte_stream(std::move(a)), Mode::client);
    out.second = Session::start(make_byte_stream(std::move(b)), Mode::server);
    co_return out;
  }
  static asio::ssl::context server_ctx(asio::ssl::context::tls_server);
  static asio::ssl::context client_ctx(asio::ssl::context::tls_client);
  static bool ready = false;
  if (!ready) {
    use_fresh_certificate(server_ctx);
    SSL_CTX_set_min_proto_version(server_ctx.native_handle(), TLS1_3_VERSION);
    SSL_CTX_set_min_proto_version(client_ctx.native_handle(), TLS1_3_VERSION);
    ready = true;
  }
  asio::ssl::stream<tcp::socket> ca(std::move(a), client_ctx);
  asio::ssl::stream<tcp::socket> sb(std::move(b), server_ctx);
  co_await (ca.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable) &&
            sb.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable));
  std::pair<Session, Session> out;
  out.first = Session::start(make_byte_stream(std::move(ca)), Mode::client);
  out.second = Session::start(make_byte_stream(std::move(sb)), Mode::server);
  co_return out;
}

awaitable<void> send_all(Stream s, std::size_t total) {
  std::vector<std::uint8_t> chunk(256 * 1024, 0x42);
  for (std::size_t sent = 0; sent < total; sent += chunk.size())
    if (auto st = co_await s.write_all(chunk); !st) throw std::runtime_error(st.error().full_text());
  (void)s.close_write();
}

awaitable<std::size_t> receive_all(Stream s) {
  std::vector<std::uint8_t> buf(256 * 1024);
  std::size_t got = 0;
  for (;;) {
    auto n = must(co_await s.read_some(buf));
    if (n == 0) co_return got;
    got += n;
  }
}

awaitable<double> ours_vs_ours(bool tls) {
  auto [client, server] = co_await session_pair(tls);
  auto out = must(client.open());
  auto start = Clock::now();
  auto receiver = [&]() -> awaitable<std::size_t> { co_return co_await receive_all(must(co_await server.accept())); };
  std::size_t got = co_await (send_all(out, total_bytes) && receiver());
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  client.close();
  server.close();
  if (got != total_bytes) throw std::runtime_error("short transfer");
  co_return static_cast<double>(total_bytes) / 1e6 / secs;
}

std::string run_peer(const std::string& args) {
  std::string cmd = std::string(ORV_YAMUX_PEER) + " " + args;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return {};
  char line[256] = {};
  std::string out = fgets(line, sizeof line, p) ? line : "";
  pclose(p);
  return out;
}

double go_pair(const char* kind) {
  auto line = run_peer(std::string("bench ") + kind + " " + std::to_string(total_bytes));
  return line.rfind("MB/s ", 0) == 0 ? std::stod(line.substr(5)) : 0.0;
}

// Our client sends to the Go peer's "sink" command over TCP.
double ours_vs_go(asio::io_context& io) {
  std::string cmd = std::string(ORV_YAMUX_PEER) + " server 127.0.0.1:0";
  FILE* p = popen(cmd.c_str(), "r");
  char line[256] = {};
  if (!p || !fgets(line, sizeof line, p)) return 0.0;
  std::string text(line);
  auto port = static_cast<unsigned short>(std::stoi(text.substr(text.rfind(':') + 1)));
  double result = 0;
  asio::co_spawn(io, [&]() -> awaitable<void> {
    tcp::socket sock(io);
    co_await sock.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
    sock.set_option(tcp::no_delay(true));
    auto session = Session::start(make_byte_stream(std::move(sock)), Mode::client);
    auto s = must(session.open());
    std::string hello = "sink\n";
    co_await s.write_all({reinterpret_cast<const std::uint8_t*>(hello.data()), hello.size()});
    auto start = Clock::now();
    co_await send_all(s, total_bytes);
    co_await receive_all(s);  // the answer comes after the peer has read everything
    result = static_cast<double>(total_bytes) / 1e6 / std::chrono::duration<double>(Clock::now() - start).count();
    session.close();
  }, asio::detached);
  io.restart();
  io.run();
  pclose(p);
  return result;
}

awaitable<void> idle_streams() {
  constexpr int count = 1000;
  auto [client, server] = co_await session_pair(false);
  std::vector<Stream> ends;
  ends.reserve(2 * count);
  auto before = mallinfo2().uordblks;
  for (int i = 0; i < count; ++i) {  // one at a time: the accept backlog is smaller than 1,000
    ends.push_back(must(client.open()));
    ends.push_back(must(co_await server.accept()));
  }
  auto after = mallinfo2().uordblks;
  double per_end = static_cast<double>(after - before) / (2.0 * count);
  client.close();
  server.close();
  std::printf("idle streams: %d open, heap %.0f bytes per stream end (client and server ends both counted)\n",
              count, per_end);
}

double run_async(asio::io_context& io, awaitable<double> (*f)(bool), bool tls) {
  double out = 0;
  asio::co_spawn(io, f(tls), [&](std::exception_ptr e, double v) {
    if (e) std::rethrow_exception(e);
    out = v;
  });
  io.restart();
  io.run();
  return out;
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  asio::io_context io;
  std::printf("single stream, %zu MiB one way, loopback\n", total_bytes >> 20);
  double go_tcp = go_pair("tcp");
  double go_tls = go_pair("tls");
  double our_tcp = run_async(io, ours_vs_ours, false);
  double our_tls = run_async(io, ours_vs_ours, true);
  double our_go = ours_vs_go(io);
  std::printf("  Go/Go     TCP     %8.1f MB/s\n", go_tcp);
  std::printf("  ours/ours TCP     %8.1f MB/s  ratio to Go pair %.2f\n", our_tcp, go_tcp ? our_tcp / go_tcp : 0);
  std::printf("  ours->Go  TCP     %8.1f MB/s  ratio to Go pair %.2f\n", our_go, go_tcp ? our_go / go_tcp : 0);
  std::printf("  Go/Go     TLS1.3  %8.1f MB/s\n", go_tls);
  std::printf("  ours/ours TLS1.3  %8.1f MB/s  ratio to Go pair %.2f\n", our_tls, go_tls ? our_tls / go_tls : 0);
  asio::co_spawn(io, idle_streams(), asio::detached);
  io.restart();
  io.run();
  return 0;
}
