// The real binary against hostile peers: visitors of an HTTP tunnel that try
// to make the inspector's capture hold their bytes, and an Edge that opens
// far more UDP relays and peers than an honest one. The client's memory and
// files stay within a fixed bound, and the tunnel keeps serving.
#include <gtest/gtest.h>

#include <dirent.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "e2e.hpp"
#include "tests/support/eventually.hpp"

namespace orvantis::testing {
namespace {

using namespace std::chrono_literals;

// What the inspector may hold: the records' budget and the captures' budget.
constexpr std::size_t kInspectorBudgetKib = (32 + 16) << 10;
// Besides that, under ASan: the client's own buffers, the allocator's
// quarantine and slack (measured: up to 20 MiB while 96 MiB stream through).
// Holding what the capture was sent would take far more.
constexpr std::size_t kMarginKib = 40 << 10;
constexpr std::size_t kMarginPerConnectionKib = 64;

std::size_t open_files(pid_t pid) {
  std::size_t n = 0;
  if (DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    while (::readdir(dir)) ++n;
    ::closedir(dir);
  }
  return n;
}

// The figures behind each bound, for whoever reads the test's output.
void report(const std::string& what, std::size_t baseline_kib, std::size_t peak_kib) {
  std::printf("[ measured ] %s: baseline %zu KiB, peak %zu KiB (+%zu KiB)\n", what.c_str(), baseline_kib, peak_kib,
              peak_kib > baseline_kib ? peak_kib - baseline_kib : 0);
}

void allow_files(rlim_t wanted) {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < wanted) {
    files.rlim_cur = std::min(files.rlim_max, wanted);
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
}

// A local web service that reads whatever comes; a request without a body
// gets an answer and the connection ends, anything else is read to its end.
// `heads` counts the connections whose head has arrived whole.
TcpServer sinking_service(std::atomic<int>& heads) {
  return TcpServer([&heads](int fd) {
    set_recv_timeout(fd, 120);
    std::string seen;
    std::vector<char> piece(64 * 1024);
    for (;;) {
      const ssize_t n = ::recv(fd, piece.data(), piece.size(), 0);
      if (n <= 0) return;
      const bool had_head = seen.find("\r\n\r\n") != std::string::npos;
      if (seen.size() < 64 * 1024) seen.append(piece.data(), static_cast<std::size_t>(n));
      const bool has_head = seen.find("\r\n\r\n") != std::string::npos;
      if (has_head && !had_head) ++heads;
      if (has_head && seen.find("Content-Length: 0\r\n") != std::string::npos) {
        const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
        send_all(fd, answer.data(), answer.size());
        return;
      }
    }
  });
}

std::string empty_headers(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += "a:\r\n";
  return out;
}

struct HttpTunnel {
  TestEdge edge;
  std::atomic<int> heads{0};
  TcpServer service = sinking_service(heads);
  TempDir home;
  std::unique_ptr<Process> client;
  std::uint16_t public_port = 0;
  std::size_t baseline_kib = 0;

  HttpTunnel() {
    const std::string asan = env_or("ASAN_OPTIONS", "");
    client = start_client(edge, home, {"http", std::to_string(service.port()), "--inspect-port", "0"},
                          {"ASAN_OPTIONS=" + asan + (asan.empty() ? "" : ":") + "quarantine_size_mb=8"});
    if (!client->wait_out("Nhấn Ctrl+C")) return;
    public_port = edge.public_port("tun1");
    baseline_kib = rss_from_now_on(client->pid());
  }
  std::size_t peak_kib() const { return proc_status_kib(client->pid(), "VmHWM"); }
  // The tunnel still answers an honest request.
  bool serves() const {
    const std::string reply =
        orvantis::testing::exchange(public_port, "GET /after HTTP/1.1\r\nHost: app.test\r\nContent-Length: 0\r\n\r\n");
    return reply.starts_with("HTTP/1.1 200 OK");
  }
};

// One visitor whose chunk line or trailer never ends: 96 MiB that the capture
// could only hold, since no parser state ever completes.
TEST(EndToEndHostile, EndlessChunkLinesAndTrailersAreNotHeld) {
  constexpr std::size_t kHostile = 96u << 20;
  struct Case {
    const char* name;
    std::string start;
  } cases[] = {
      {"chunk extension", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n1;"},
      {"trailer", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\nX-Trailer: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpTunnel t;
    ASSERT_NE(t.public_port, 0) << t.client->err();
    const int fd = connect_loopback(t.public_port);
    ASSERT_TRUE(send_all(fd, c.start.data(), c.start.size()));
    const std::vector<char> piece(256 * 1024, 'a');
    std::size_t sent = 0;
    while (sent < kHostile && send_all(fd, piece.data(), piece.size())) sent += piece.size();
    EXPECT_EQ(sent, kHostile) << "forwarding stopped";
    ::close(fd);
    EXPECT_TRUE(t.serves());
    const std::size_t peak = t.peak_kib();
    report(c.name, t.baseline_kib, peak);
    EXPECT_LT(peak, t.baseline_kib + kMarginKib) << "baseline " << t.baseline_kib << " KiB, peak " << peak << " KiB";
    t.client->signal(SIGINT);
    EXPECT_EQ(t.client->wait_exit(), 0);
  }
}

// Heads of 8,000 empty headers (within the 32 KiB head limit): one after the
// other, each recorded; then 900 at once, each followed by part of a body
// and held open. The inspector's budgets bound both.
TEST(EndToEndHostile, ManyHeadersAndManyOpenCapturesStayWithinTheBudget) {
  const std::string head = "POST /h HTTP/1.1\r\nHost: a\r\n" + empty_headers(8000);
  HttpTunnel t;
  ASSERT_NE(t.public_port, 0) << t.client->err();
  for (int i = 0; i < 300; ++i) {
    const std::string reply = orvantis::testing::exchange(t.public_port, head + "Content-Length: 0\r\n\r\n");
    ASSERT_TRUE(reply.starts_with("HTTP/1.1 200 OK")) << i;
  }
  std::size_t peak = t.peak_kib();
  report("300 heads of 8,000 headers", t.baseline_kib, peak);
  EXPECT_LT(peak, t.baseline_kib + kInspectorBudgetKib + kMarginKib)
      << "baseline " << t.baseline_kib << " KiB, peak " << peak << " KiB after recorded heads";

  // Below the line where the client starts reclaiming streams (960 of the
  // 1,024 Yamux allows): past it, the oldest of these would be ended.
  constexpr int kOpen = 900;
  allow_files(2 * kOpen + 64);
  t.baseline_kib = rss_from_now_on(t.client->pid());
  const std::string partial = head + "Content-Length: 1000000\r\n\r\n" + std::string(60 * 1024, 'b');
  const int heads_before = t.heads;
  std::vector<int> open;
  for (int i = 0; i < kOpen; ++i) {
    const int fd = connect_loopback(t.public_port);
    ASSERT_GE(fd, 0) << i;
    ASSERT_TRUE(send_all(fd, partial.data(), partial.size())) << i;
    open.push_back(fd);
  }
  EXPECT_TRUE(eventually([&] { return t.heads == heads_before + kOpen; }, 120s))
      << t.heads - heads_before << " of " << kOpen << " heads reached the service";
  peak = t.peak_kib();
  report("900 open captures", t.baseline_kib, peak);
  EXPECT_LT(peak, t.baseline_kib + kInspectorBudgetKib + kMarginKib + kOpen * kMarginPerConnectionKib)
      << "baseline " << t.baseline_kib << " KiB, peak " << peak << " KiB with " << kOpen << " open";
  EXPECT_TRUE(t.serves());
  for (int fd : open) ::close(fd);
  t.client->signal(SIGINT);
  EXPECT_EQ(t.client->wait_exit(), 0);
}

// An Edge that opens 40 relay streams for one UDP tunnel with 512 peers each:
// the tunnel's honest relay keeps its place, the others are refused with one
// warning, and the client opens no socket for them.
TEST(EndToEndHostile, ExtraUdpRelaysFromTheEdgeAreRefused) {
  const std::string kRefusal = "từ chối luồng UDP relay thứ hai của cùng một đường hầm";
  TestEdge edge;
  UdpEchoServer service;
  TempDir home;
  auto [client, public_port] = start_tunnel(edge, home, {"udp", std::to_string(service.port())});
  ASSERT_NE(public_port, 0) << client->err();
  expect_udp_echoes(public_port, 4);  // the honest relay, with four peers
  const std::size_t files_before = open_files(client->pid());
  const std::size_t baseline = rss_from_now_on(client->pid());

  EXPECT_EQ(edge.admin("udp-flood tun1 40 512"), "ok 1");
  EXPECT_TRUE(eventually([&] { return client->out().find(kRefusal) != std::string::npos; }, 10s));
  const std::size_t files_after = open_files(client->pid());
  std::printf("[ measured ] UDP flood: %zu files before, %zu after\n", files_before, files_after);
  EXPECT_LE(files_after, files_before + 5);
  report("UDP flood", baseline, proc_status_kib(client->pid(), "VmHWM"));
  EXPECT_LT(proc_status_kib(client->pid(), "VmHWM"), baseline + kMarginKib);
  const std::string out = client->out();
  std::size_t warnings = 0;
  for (auto at = out.find(kRefusal); at != std::string::npos; at = out.find(kRefusal, at + 1)) ++warnings;
  EXPECT_EQ(warnings, 1u) << out;
  expect_udp_echoes(public_port, 4);  // still served
  client->signal(SIGINT);
  EXPECT_EQ(client->wait_exit(), 0);
}

}  // namespace
}  // namespace orvantis::testing
