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
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "net/tls_stream.hpp"
#include "mux/session.hpp"
#include "tests/mux/loopback.hpp"

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
using namespace orvantis::mux;
namespace net = orvantis::net;
using orvantis::mux::test::socket_pair;
using orvantis::mux::test::use_throwaway_certificate;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

std::size_t total_bytes = 256u * 1024 * 1024;
// TLS 1.3 suites our client offers, in order: the tunnel client's own list by
// default (AES-128-GCM first, as Go's client), so both pairs use the same suite.
std::string client_suites = "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
std::string our_suite;  // what our pair negotiated
// With --split the server end runs on its own event loop and thread, as a peer
// in another process would; otherwise both ends share the one loop.
asio::io_context* server_io = nullptr;

// CPU time (user + system) of this process or of its waited-for children, in
// seconds: less noisy than wall time on a shared machine.
double cpu_seconds(int who) {
  rusage u{};
  getrusage(who, &u);
  auto secs = [](timeval t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return secs(u.ru_utime) + secs(u.ru_stime);
}

// CPU nanoseconds per byte moved, both ends together.
double ns_per_byte(double cpu) { return cpu * 1e9 / static_cast<double>(total_bytes); }

template <class T>
T must(orvantis::Result<T> r) {
  if (!r) throw std::runtime_error(r.error().full_text());
  return std::move(r).value();
}

struct TlsContexts {
  asio::ssl::context server{asio::ssl::context::tls_server};
  asio::ssl::context client{asio::ssl::context::tls_client};
};

TlsContexts& tls_contexts() {
  static TlsContexts ctx;
  static bool ready = false;
  if (!ready) {
    use_throwaway_certificate(ctx.server.native_handle());
    SSL_CTX_set_min_proto_version(ctx.server.native_handle(), TLS1_3_VERSION);
    SSL_CTX_set_min_proto_version(ctx.client.native_handle(), TLS1_3_VERSION);
    if (!client_suites.empty() && !SSL_CTX_set_ciphersuites(ctx.client.native_handle(), client_suites.c_str()))
      throw std::runtime_error("bad --suites");
    ready = true;
  }
  return ctx;
}

bool asio_tls = false;  // record by record through Asio's TLS stream, as before the batched transport

std::unique_ptr<net::ByteStream> tls_transport(asio::ssl::stream<tcp::socket> s) {
  if (asio_tls) return std::make_unique<net::AsioByteStream<asio::ssl::stream<tcp::socket>>>(std::move(s));
  return net::make_byte_stream(std::move(s));
}

awaitable<std::pair<Session, Session>> session_pair(bool tls) {
  auto [a, b] = co_await socket_pair(server_io);
  if (!tls) {
    std::pair<Session, Session> out;
    out.first = Session::start(net::make_byte_stream(std::move(a)), Mode::client);
    out.second = Session::start(net::make_byte_stream(std::move(b)), Mode::server);
    co_return out;
  }
  auto& [server_ctx, client_ctx] = tls_contexts();
  asio::ssl::stream<tcp::socket> ca(std::move(a), client_ctx);
  asio::ssl::stream<tcp::socket> sb(std::move(b), server_ctx);
  co_await (ca.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable) &&
            sb.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable));
  our_suite = SSL_get_cipher_name(ca.native_handle());
  std::pair<Session, Session> out;
  out.first = Session::start(tls_transport(std::move(ca)), Mode::client);
  out.second = Session::start(tls_transport(std::move(sb)), Mode::server);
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
  auto receiver_on_server_loop = [&]() -> awaitable<std::size_t> {
    if (!server_io) co_return co_await receiver();
    co_return co_await asio::co_spawn(*server_io, receiver(), asio::use_awaitable);
  };
  std::size_t got = co_await (send_all(out, total_bytes) && receiver_on_server_loop());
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

double go_cpu = 0;  // CPU seconds of the last Go pair run

// The rate of a "MB/s <value> ..." line; 0 for anything else.
double go_rate(const std::string& line) { return line.rfind("MB/s ", 0) == 0 ? std::stod(line.substr(5)) : 0.0; }

// MB/s and, for TLS, the cipher suite the Go pair negotiated.
std::pair<double, std::string> go_pair(const char* kind) {
  double before = cpu_seconds(RUSAGE_CHILDREN);
  auto line = run_peer(std::string("bench ") + kind + " " + std::to_string(total_bytes));
  go_cpu = cpu_seconds(RUSAGE_CHILDREN) - before;
  if (go_rate(line) == 0) return {0.0, ""};
  std::size_t end = 0;
  double v = std::stod(line.substr(5), &end);
  std::string suite = line.substr(5 + end);
  while (!suite.empty() && (suite.back() == '\n' || suite.back() == ' ')) suite.pop_back();
  while (!suite.empty() && suite.front() == ' ') suite.erase(0, 1);
  return {v, suite};
}

// Our client sends to the Go peer's "discard" command (its "sink" checksums
// byte by byte in Go, which would be what we measure).
double ours_vs_go(asio::io_context& io, bool tls) {
  std::string cmd = std::string(ORV_YAMUX_PEER) + " server 127.0.0.1:0" + (tls ? " tls" : "");
  FILE* p = popen(cmd.c_str(), "r");
  char line[256] = {};
  if (!p || !fgets(line, sizeof line, p)) return 0.0;
  std::string text(line);
  auto port = static_cast<unsigned short>(std::stoi(text.substr(text.rfind(':') + 1)));
  double result = 0;
  asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        tcp::socket sock(io);
        co_await sock.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
        sock.set_option(tcp::no_delay(true));
        std::unique_ptr<net::ByteStream> transport;
        if (tls) {
          asio::ssl::stream<tcp::socket> s(std::move(sock), tls_contexts().client);
          co_await s.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
          transport = net::make_byte_stream(std::move(s));
        } else {
          transport = net::make_byte_stream(std::move(sock));
        }
        auto session = Session::start(std::move(transport), Mode::client);
        auto s = must(session.open());
        std::string hello = "discard\n";
        co_await s.write_all({reinterpret_cast<const std::uint8_t*>(hello.data()), hello.size()});
        auto start = Clock::now();
        co_await send_all(s, total_bytes);
        co_await receive_all(s);  // the answer comes after the peer has read everything
        result = static_cast<double>(total_bytes) / 1e6 / std::chrono::duration<double>(Clock::now() - start).count();
        session.close();
      },
      asio::detached);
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
  std::printf("idle streams: %d open, heap %.0f bytes per stream end (client and server ends both counted)\n", count,
              per_end);
}

double our_cpu = 0;  // CPU seconds of the last run_async

double run_async(asio::io_context& io, awaitable<double> (*f)(bool), bool tls, int threads) {
  double out = 0;
  double before = cpu_seconds(RUSAGE_SELF);
  asio::co_spawn(io, f(tls), [&](std::exception_ptr e, double v) {
    if (e) std::rethrow_exception(e);
    out = v;
  });
  io.restart();
  std::vector<std::thread> extra;
  for (int i = 1; i < threads; ++i) extra.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : extra) t.join();
  our_cpu = cpu_seconds(RUSAGE_SELF) - before;
  return out;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// The Go pair and ours, alternately, `rounds` times: one run each is at the
// mercy of whatever else the machine is doing.
void compare(asio::io_context& io, bool tls, int threads, int rounds) {
  const char* kind = tls ? "TLS1.3" : "TCP   ";
  std::vector<double> go_rates, our_rates;
  int ahead = 0;
  for (int round = 0; round < rounds; ++round) {
    auto [go_rate, go_suite] = go_pair(tls ? "tls" : "tcp");
    double go_ns = ns_per_byte(go_cpu);
    double ours = run_async(io, ours_vs_ours, tls, threads);
    std::printf("  Go/Go     %s  %8.1f MB/s  CPU %.2f ns/byte  %s\n", kind, go_rate, go_ns, go_suite.c_str());
    std::printf("  ours/ours %s  %8.1f MB/s  CPU %.2f ns/byte  ratio to Go pair %.2f  %s\n", kind, ours,
                ns_per_byte(our_cpu), go_rate ? ours / go_rate : 0, tls ? our_suite.c_str() : "");
    go_rates.push_back(go_rate);
    our_rates.push_back(ours);
    ahead += ours >= go_rate;
  }
  if (rounds < 2) return;
  double go_mid = median(go_rates), our_mid = median(our_rates);
  std::printf("  %s over %d rounds: median Go/Go %.1f, ours/ours %.1f MB/s, ratio %.2f; ours ahead in %d\n", kind,
              rounds, go_mid, our_mid, go_mid ? our_mid / go_mid : 0, ahead);
}

}  // namespace

// mux_bench [tcp] [tls] [go] [idle] [--threads N] [--split] [--mib M] [--rounds R] [--suites LIST]: the
// named parts only (all by default); N threads run our sessions (1 by default;
// the Go pair uses every core); M MiB per transfer (256 by default); LIST is the
// TLS 1.3 suites our client offers (AES-128-GCM first by default, like the
// tunnel client and Go's client; OpenSSL's own order puts AES-256-GCM first).
// --split runs our server end on a loop and thread of its own. R rounds of
// each comparison (1 by default) end with the medians.
int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::set<std::string> parts;
  int threads = 1;
  int rounds = 1;
  bool split = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--threads" && i + 1 < argc) threads = std::max(1, std::atoi(argv[++i]));
    else if (a == "--suites" && i + 1 < argc) client_suites = argv[++i];
    else if (a == "--split") split = true;
    else if (a == "--rounds" && i + 1 < argc) rounds = std::max(1, std::atoi(argv[++i]));
    else if (a == "--mib" && i + 1 < argc) total_bytes = std::size_t(std::max(1, std::atoi(argv[++i]))) << 20;
    else parts.insert(a);
  }
  auto want = [&](const char* part) { return parts.empty() || parts.contains(part); };
  asio::io_context io(threads);
  asio::io_context second(1);
  auto second_work = asio::make_work_guard(second);
  std::thread second_thread;
  if (split) {
    server_io = &second;
    second_thread = std::thread([&] { second.run(); });
  }
  std::printf("single stream, %zu MiB one way, loopback, %d thread(s) for ours%s\n", total_bytes >> 20, threads,
              split ? " plus one for our server end" : "");
  if (want("tcp")) compare(io, false, threads, rounds);
  if (want("go")) {  // our sender, Go's receiver in a process of its own; Go's sender the same way
    for (const bool tls : {false, true}) {
      const char* kind = tls ? "TLS1.3" : "TCP   ";
      const std::string args = std::string("send ") + (tls ? "tls " : "tcp ") + std::to_string(total_bytes);
      const double go_go = go_rate(run_peer(args));
      const double our_go = ours_vs_go(io, tls);
      std::printf("  Go->Go    %s  %8.1f MB/s  (receiver in another process)\n", kind, go_go);
      std::printf("  ours->Go  %s  %8.1f MB/s  ratio to Go->Go %.2f\n", kind, our_go, go_go ? our_go / go_go : 0);
    }
  }
  if (want("tls")) {
    compare(io, true, threads, rounds);
    asio_tls = true;
    double asio_path = run_async(io, ours_vs_ours, true, threads);
    asio_tls = false;
    std::printf("    ours/ours over Asio's TLS stream %8.1f MB/s\n", asio_path);
  }
  if (want("idle")) {
    asio::co_spawn(io, idle_streams(), asio::detached);
    io.restart();
    io.run();
  }
  second_work.reset();
  if (second_thread.joinable()) second_thread.join();
  return 0;
}
