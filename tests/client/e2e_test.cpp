// The real binary against the dev Edge, with real local services, on loopback.
#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include "../control/test_pki.hpp"
#include "e2e.hpp"

namespace orvantis::testing {
namespace {

const char* const kHttpReply = "HTTP/1.1 201 Created\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello";

TcpServer http_service() {
  return TcpServer([](int fd) {
    char buf[4096];
    if (::recv(fd, buf, sizeof buf, 0) > 0) send_all(fd, kHttpReply, std::strlen(kHttpReply));
  });
}

TEST(EndToEnd, HttpTunnelBannerRequestInspectorAndCtrlC) {
  TestEdge edge;
  ASSERT_NE(edge.port, 0);
  auto service = http_service();
  TempDir home;
  auto client = start_client(edge, home, {"http", std::to_string(service.port()), "--inspect-port", "0"});
  ASSERT_TRUE(client->wait_out("Nhấn Ctrl+C để ngắt kết nối.\n")) << client->out() << client->err();
  const std::uint16_t public_port = edge.public_port("tun1");
  ASSERT_NE(public_port, 0);

  const std::string out = client->out();
  const std::string local = "127.0.0.1:" + std::to_string(service.port());
  EXPECT_NE(out.find("\n================================================================\n"
                     "  Orvantis CLI v0.1.0 — KẾT NỐI TRỰC TUYẾN\n  Edge Node  : dev-local (Session: "),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("  [HTTP] http://127.0.0.1:" + std::to_string(public_port) + "  -->  " + local +
                     "  (Tốc độ: Không giới hạn, Auth: none)\n"),
            std::string::npos)
      << out;

  const std::string reply = testing::exchange(public_port, "GET /xin-chao?a=1 HTTP/1.1\r\nHost: demo.local\r\n\r\n");
  EXPECT_EQ(reply, kHttpReply);

  auto inspector = client->line_after("  Inspector  : http://127.0.0.1:");
  ASSERT_TRUE(inspector);
  const std::uint16_t inspector_port = static_cast<std::uint16_t>(std::stoi(*inspector));
  std::string json;
  eventually([&] {
    json = testing::exchange(inspector_port, "GET /api/requests HTTP/1.1\r\nHost: 127.0.0.1:" + *inspector +
                                                 "\r\nConnection: close\r\n\r\n");
    return json.find("\"total\":1") != std::string::npos;
  });
  EXPECT_NE(json.find("\"method\":\"GET\",\"path\":\"/xin-chao?a=1\",\"host\":\"demo.local\",\"status\":201"),
            std::string::npos)
      << json;

  // A native tunnel makes no HTTP call of its own (update checks are off here),
  // so the HTTP client library is never loaded into it.
  std::ifstream maps("/proc/" + std::to_string(client->pid()) + "/maps");
  const std::string mapped{std::istreambuf_iterator<char>(maps), std::istreambuf_iterator<char>()};
  EXPECT_NE(mapped.find("libssl"), std::string::npos);
  EXPECT_EQ(mapped.find("libcurl"), std::string::npos);

  client->signal(SIGINT);
  EXPECT_EQ(client->wait_exit(), 0);
  const std::string final_out = client->out();
  const std::string notice = "\n[Orvantis] Đang ngắt kết nối an toàn...\n";
  EXPECT_NE(final_out.find(notice), std::string::npos);
  EXPECT_EQ(final_out.find(notice), final_out.rfind(notice));
  EXPECT_EQ(client->out().find("dev-token"), std::string::npos);
}

// How many of `fds` the peer has closed (an end of stream or a reset), without waiting.
std::size_t closed_by_peer(const std::vector<int>& fds) {
  std::size_t closed = 0;
  for (int fd : fds) {
    char byte;
    const auto n = ::recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) ++closed;
  }
  return closed;
}

// A local process floods the inspector with connections that never finish a
// request head. The client's files are few (200 here); the inspector must not
// take them all, so visitors keep reaching the service through the tunnel.
TEST(EndToEnd, InspectorFloodLeavesTheTunnelServing) {
  TestEdge edge;
  auto service = http_service();
  TempDir home;
  auto [client, public_port] =
      start_tunnel(edge, home, {"http", std::to_string(service.port()), "--inspect-port", "0"});
  ASSERT_NE(public_port, 0) << client->out() << client->err();
  auto inspector = client->line_after("  Inspector  : http://127.0.0.1:");
  ASSERT_TRUE(inspector);
  const auto inspector_port = static_cast<std::uint16_t>(std::stoi(*inspector));
  const rlimit few{200, 200};
  ASSERT_EQ(::prlimit(client->pid(), RLIMIT_NOFILE, &few, nullptr), 0);

  std::vector<int> flood;
  for (int i = 0; i < 400; ++i) {
    const int fd = connect_loopback(inspector_port);
    if (fd < 0) continue;
    const std::string half = "GET /api/requests HTTP/1.1\r\nHost: 127.0.0.1:" + *inspector + "\r\nX-Pad: ";
    send_all(fd, half.data(), half.size());
    flood.push_back(fd);
  }
  ASSERT_GT(flood.size(), 300u);
  // The client has taken what it takes: it closed all but the capped few.
  EXPECT_TRUE(eventually([&] { return closed_by_peer(flood) >= flood.size() - 64; }));
  for (int round = 0; round < 20; ++round) {
    const std::string reply =
        testing::exchange(public_port, "GET /r" + std::to_string(round) + " HTTP/1.1\r\nHost: demo.local\r\n\r\n");
    ASSERT_EQ(reply, kHttpReply) << "visitor " << round;
  }
  // Connections past the cap were closed at once (a reset, as their half head
  // was never read): all but the capped few.
  std::size_t closed = 0;
  for (int fd : flood) {
    char byte;
    timeval wait{0, 50'000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    const auto n = ::recv(fd, &byte, 1, 0);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) ++closed;
  }
  EXPECT_GE(closed, flood.size() - 64);
  for (int fd : flood) ::close(fd);
  client->signal(SIGINT);
  EXPECT_EQ(client->wait_exit(), 0);
}

// An HTTP tunnel (inspector on) in front of a keep-alive service that would
// wait for the next request forever: once the visitor's stream is gone, the
// service's connection must be closed, not left open for good.
TEST(EndToEnd, KeepAliveServiceConnectionEndsWhenTheStreamIsGone) {
  struct Case {
    const char* name;
    bool drop_edge_connection;  // otherwise the visitor aborts (RST)
  };
  for (const Case& c : {Case{"visitor aborts", false}, Case{"Edge connection lost", true}}) {
    SCOPED_TRACE(c.name);
    TestEdge edge;
    std::atomic<int> ended{0};
    TcpServer service([&ended](int fd) {
      timeval tv{20, 0};  // bounds the test if the connection is never closed
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      const char* reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
      char buf[4096];
      while (::recv(fd, buf, sizeof buf, 0) > 0) send_all(fd, reply, std::strlen(reply));
      ++ended;
    });
    TempDir home;
    auto client = start_client(edge, home, {"http", std::to_string(service.port()), "--inspect-port", "0"});
    ASSERT_TRUE(client->wait_out("Nhấn Ctrl+C để ngắt kết nối.\n")) << client->out() << client->err();
    const int visitor = connect_loopback(edge.public_port("tun1"));
    ASSERT_GE(visitor, 0);
    const std::string request = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    send_all(visitor, request.data(), request.size());
    char buf[256];
    ASSERT_GT(::recv(visitor, buf, sizeof buf, 0), 0);
    if (c.drop_edge_connection) {
      edge.admin("drop");
    } else {
      linger abort{1, 0};
      ::setsockopt(visitor, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
    ::close(visitor);
    eventually([&] { return ended != 0; });
    EXPECT_EQ(ended, 1);
    client->signal(SIGINT);
    EXPECT_EQ(client->wait_exit(), 0);
  }
}

// A visitor's connection cut by a fault must reach the service as a reset, so
// that it cannot take a half-sent upload for a whole one; a visitor that ends
// cleanly still reaches it as an end.
TEST(EndToEnd, ACutReachesTheServiceAsAResetAndAnEndAsAnEnd) {
  enum class Ending { CleanClose, VisitorAborts, EdgeConnectionLost };
  struct Case {
    const char* name;
    Ending ending;
    int expected_errno;  // 0: the service reads an end (FIN)
  };
  for (const Case& c :
       {Case{"visitor closes", Ending::CleanClose, 0}, Case{"visitor aborts", Ending::VisitorAborts, ECONNRESET},
        Case{"Edge connection lost", Ending::EdgeConnectionLost, ECONNRESET}}) {
    SCOPED_TRACE(c.name);
    TestEdge edge;
    std::atomic<int> seen_errno{-1};
    TcpServer service([&seen_errno](int fd) {
      timeval tv{20, 0};  // bounds the test if the connection is never closed
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      char buf[4096];
      ssize_t n = 0;
      while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) send_all(fd, "k", 1);
      seen_errno = n == 0 ? 0 : errno;
    });
    TempDir home;
    auto client = start_client(edge, home, {"tcp", std::to_string(service.port())});
    ASSERT_TRUE(client->wait_out("Nhấn Ctrl+C để ngắt kết nối.\n")) << client->out() << client->err();
    const int visitor = connect_loopback(edge.public_port("tun1"));
    ASSERT_GE(visitor, 0);
    send_all(visitor, "half an upload", 14);
    char buf[16];
    ASSERT_GT(::recv(visitor, buf, sizeof buf, 0), 0);  // the service has the bytes
    if (c.ending == Ending::EdgeConnectionLost) edge.admin("drop");
    if (c.ending == Ending::VisitorAborts) {
      linger abort{1, 0};
      ::setsockopt(visitor, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
    ::close(visitor);
    eventually([&] { return seen_errno != -1; });
    EXPECT_EQ(seen_errno, c.expected_errno);
    client->signal(SIGINT);
    EXPECT_EQ(client->wait_exit(), 0);
  }
}

TEST(EndToEnd, TcpEchoOf100MiBKeepsEveryByte) {
  TestEdge edge;
  TcpServer echo([](int fd) {
    set_recv_timeout(fd, 30);
    char buf[65536];
    for (;;) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      if (!send_all(fd, buf, static_cast<std::size_t>(n))) break;
    }
    ::shutdown(fd, SHUT_WR);
  });
  TempDir home;
  auto [client, public_port] = start_tunnel(edge, home, {"tcp", std::to_string(echo.port())});
  ASSERT_NE(public_port, 0) << client->err();

  EXPECT_TRUE(echo_comes_back_whole(public_port, 100u << 20, 7));
  client->signal(SIGINT);
  EXPECT_EQ(client->wait_exit(), 0);
}

// A copy of process `pid`'s TCP socket whose peer port is `peer_port`: -1 when
// it has none, -2 when this system does not let us copy another process's
// descriptors.
int copy_socket_of(pid_t pid, std::uint16_t peer_port) {
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return -2;
  int found = -1;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    if (std::filesystem::read_symlink(entry.path(), ec).string().rfind("socket:", 0) != 0) continue;
    const int fd = static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, std::stoi(entry.path().filename()), 0));
    if (fd < 0) {
      found = -2;
      break;
    }
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0 && peer.sin_family == AF_INET &&
        ntohs(peer.sin_port) == peer_port) {
      found = fd;
      break;
    }
    ::close(fd);
  }
  ::close(pidfd);
  return found;
}

// The Edge connection sends small writes at once, and gives up on data the
// Edge has not acknowledged within 30 s: a path that died silently is noticed
// within a heartbeat and that time, not after the kernel's quarter of an hour.
TEST(EndToEnd, EdgeSocketSettings) {
  TestEdge edge;
  TempDir home;
  auto [client, public_port] = start_tunnel(edge, home, {"tcp", "9"});
  ASSERT_NE(public_port, 0) << client->err();
  const int fd = copy_socket_of(client->pid(), edge.port);
  if (fd == -2) GTEST_SKIP() << "this system does not let us copy another process's socket";
  ASSERT_GE(fd, 0) << "no socket to the Edge found";
  unsigned int unacknowledged_ms = 0;
  int no_delay = 0;
  socklen_t len = sizeof unacknowledged_ms;
  EXPECT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &unacknowledged_ms, &len), 0);
  len = sizeof no_delay;
  EXPECT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &no_delay, &len), 0);
  ::close(fd);
  EXPECT_EQ(unacknowledged_ms, 30000u);
  EXPECT_EQ(no_delay, 1);
  client->signal(SIGINT);
  EXPECT_EQ(client->wait_exit(), 0);
}

// Ctrl+C with the relay still open: a relay has no transfer to finish, so the
// stop does not wait for it.
TEST(EndToEnd, UdpPeersGetTheirOwnSocketsAndReplies) {
  TestEdge edge;
  UdpEchoServer service;
  TempDir home;
  auto [client, public_port] = start_tunnel(edge, home, {"udp", std::to_string(service.port())},
                                            {"SPDLOG_LEVEL=orvantis_cli::client=info,warn"});
  ASSERT_NE(public_port, 0) << client->err();
  expect_udp_echoes(public_port, 3);
  auto sources = service.sources();
  std::sort(sources.begin(), sources.end());
  EXPECT_EQ(std::unique(sources.begin(), sources.end()) - sources.begin(), 3);
  client->signal(SIGINT);
  EXPECT_EQ(client->wait_exit(), 0);
  EXPECT_EQ(client->out().find("waiting for streams in flight"), std::string::npos) << client->out();
}

TEST(EndToEnd, PolicyLinesAndDrainReconnect) {
  TestEdge edge;
  auto service = http_service();
  TempDir home;
  auto client = start_client(edge, home, {"http", std::to_string(service.port()), "--no-inspect"});
  ASSERT_TRUE(client->wait_out("Nhấn Ctrl+C")) << client->err();
  EXPECT_EQ(client->out().find("Inspector"), std::string::npos);
  edge.admin("policy tun1 1250000 0 -");
  EXPECT_TRUE(client->wait_out("[Orvantis] Cập nhật chính sách tun1: tốc độ 10 Mbps\n"));
  edge.admin("policy tun1 0 1 -");
  EXPECT_TRUE(client->wait_out("[Orvantis] CẢNH BÁO: Tunnel tun1 đã bị tạm ngưng (hết hạn mức hoặc bị khóa)\n"));
  edge.admin("drain 0");
  EXPECT_TRUE(client->wait_out("retry_in_secs=0"));
  // A new session prints its banner again.
  eventually([&] {
    const std::string out = client->out();
    return out.find("KẾT NỐI TRỰC TUYẾN") != out.rfind("KẾT NỐI TRỰC TUYẾN");
  });
  const std::string out = client->out();
  EXPECT_NE(out.find("KẾT NỐI TRỰC TUYẾN"), out.rfind("KẾT NỐI TRỰC TUYẾN")) << out;
  client->signal(SIGINT);
  EXPECT_EQ(client->wait_exit(), 0);
}

TEST(EndToEnd, FatalOutcomesEndTheCommandWithTheirText) {
  struct Case {
    std::vector<std::string> edge_args;
    std::string error;
  } cases[] = {
      {{"--reject", "Unauthorized", "--reject-message", "token sai"},
       "Error: Edge từ chối kết nối (Unauthorized): token sai\n"},
      {{"--echo-target", "127.0.0.1:1"},
       "Error: Edge trả về local_target không hợp lệ '127.0.0.1:1' (không khớp với mục tiêu cục bộ CLI đã yêu cầu)\n"},
  };
  for (const auto& c : cases) {
    TestEdge edge(c.edge_args);
    TempDir home;
    auto client = start_client(edge, home, {"tcp", "22"});
    EXPECT_EQ(client->wait_exit(), 1);
    EXPECT_EQ(client->err(), c.error);
  }
}

TEST(EndToEnd, TemporaryRejectionsRetryWithGrowingWaits) {
  TestEdge edge({"--reject", "PortUnavailable", "--reject-times", "1"});
  TempDir home;
  auto client = start_client(edge, home, {"tcp", "22"});
  EXPECT_TRUE(client->wait_out("WARN orvantis_cli::client::session: Edge tạm từ chối kết nối code=PortUnavailable"));
  // The reconnect line says why the connection ended.
  EXPECT_TRUE(client->wait_out("mất kết nối tới Edge; tự động kết nối lại edge=" + edge.addr() +
                               " retry_in_secs=2 reason=Edge tạm từ chối kết nối (PortUnavailable): "));
  EXPECT_TRUE(client->wait_out("Nhấn Ctrl+C", std::chrono::seconds(30)));
  client->signal(SIGINT);
  EXPECT_EQ(client->wait_exit(), 0);
}

// A TLS server that answers every client with bytes that are not Yamux.
class GarbageEdge {
 public:
  explicit GarbageEdge(const TestPki& pki) {
    tls_.use_certificate_chain_file(pki.server_cert.string());
    tls_.use_private_key_file(pki.server_key.string(), boost::asio::ssl::context::pem);
    acceptor_.open(tcp::v4());
    acceptor_.bind({boost::asio::ip::make_address_v4("127.0.0.1"), 0});
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { serve(); });
  }
  ~GarbageEdge() {
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  void serve() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket socket(io_);
      acceptor_.accept(socket, ec);
      if (ec) return;
      boost::asio::ssl::stream<tcp::socket> stream(std::move(socket), tls_);
      stream.handshake(boost::asio::ssl::stream_base::server, ec);
      if (ec) continue;
      char first[4096];
      stream.read_some(boost::asio::buffer(first), ec);  // the client has started to speak
      const std::string garbage = "HTTP/1.1 400 Bad Request\r\n\r\n";
      boost::asio::write(stream, boost::asio::buffer(garbage), ec);
      char sink[4096];
      while (!ec) stream.read_some(boost::asio::buffer(sink), ec);  // until the client goes
    }
  }

  using tcp = boost::asio::ip::tcp;
  boost::asio::io_context io_;
  boost::asio::ssl::context tls_{boost::asio::ssl::context::tls_server};
  tcp::acceptor acceptor_{io_};
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// The Edge speaks garbage after the TLS handshake: the client ends the
// connection with a protocol error, and its warning says so.
TEST(EndToEnd, GarbageAfterTlsIsReportedAsTheProtocolError) {
  TempDir dir;
  const auto pki = make_test_pki(dir.path());
  GarbageEdge edge(pki);
  Process client(
      {env_or("ORVANTIS_BIN", "orvantis"), "--token", "t", "--backend", "native", "--edge-addr",
       "127.0.0.1:" + std::to_string(edge.port()), "tcp", "22", "--insecure-dev-tls"},
      {"HOME=" + dir.path().string(), "XDG_CONFIG_HOME=" + dir.path().string(), "ORVANTIS_NO_AUTO_UPDATE=1"});
  ASSERT_TRUE(client.wait_out("mất kết nối tới Edge")) << client.out() << client.err();
  const std::string out = client.out();
  // Whichever step met the garbage (reading the reply, as a rule) names the protocol error.
  EXPECT_NE(out.find(" error=yamux protocol error: "), std::string::npos) << out;
  EXPECT_EQ(out.find("Connection reset by peer"), std::string::npos) << out;
  client.signal(SIGINT);
  EXPECT_EQ(client.wait_exit(), 0);
}

// A visitor whose local service is down: the stream ends, and the debug line
// says which target could not be reached and why.
TEST(EndToEnd, AFailedLocalConnectNamesItsTarget) {
  TestEdge edge;
  ASSERT_NE(edge.port, 0);
  const int unused = listen_loopback(1);
  const std::uint16_t closed_port = bound_port(unused);
  ::close(unused);  // nothing listens there any more
  TempDir home;
  auto client =
      start_client(edge, home, {"tcp", std::to_string(closed_port)}, {"SPDLOG_LEVEL=orvantis_cli::client=debug,warn"});
  ASSERT_TRUE(client->wait_out("Nhấn Ctrl+C để ngắt kết nối.\n")) << client->out() << client->err();
  EXPECT_EQ(testing::exchange(edge.public_port("tun1"), "hello"), "");
  const std::string line =
      "inbound data stream closed error=connect to local target 127.0.0.1:" + std::to_string(closed_port) + ": ";
  EXPECT_TRUE(client->wait_out(line)) << client->out();
  // ... and which tunnel and visitor the stream was for.
  EXPECT_TRUE(client->wait_out(" tunnel_id=tun1 visitor=127.0.0.1:")) << client->out();
  client->signal(SIGINT);
  EXPECT_EQ(client->wait_exit(), 0);
}

// A stopped local service: an HTTP visitor gets a short 502 page naming the
// target, a TCP visitor's connection closes as before, and the terminal shows
// one warning per target per minute, however many visitors come.
TEST(EndToEnd, AStoppedOriginAnswers502AndWarnsOnce) {
  const int unused = listen_loopback(1);
  const std::string port = std::to_string(bound_port(unused));
  ::close(unused);  // nothing listens there any more
  const std::string target = "127.0.0.1:" + port;
  const std::string warning = "không kết nối được tới dịch vụ cục bộ tunnel_id=tun1 local_target=" + target;
  for (const char* protocol : {"http", "tcp"}) {
    TestEdge edge;  // one each: the Edge names both tunnels tun1
    ASSERT_NE(edge.port, 0);
    TempDir home;
    std::vector<std::string> args{protocol, port};
    if (std::string(protocol) == "http") args.push_back("--no-inspect");
    auto tunnel = start_tunnel(edge, home, args);
    ASSERT_NE(tunnel.public_port, 0) << tunnel.client->out() << tunnel.client->err();
    for (int visitor = 0; visitor < 3; ++visitor) {
      const std::string reply = testing::exchange(tunnel.public_port, "GET / HTTP/1.1\r\nHost: demo\r\n\r\n");
      if (std::string(protocol) == "http") {
        EXPECT_EQ(reply.rfind("HTTP/1.1 502 Bad Gateway\r\n", 0), 0u) << reply;
        EXPECT_NE(reply.find("<code>" + target + "</code>"), std::string::npos) << reply;
      } else {
        EXPECT_EQ(reply, "");
      }
    }
    EXPECT_TRUE(tunnel.client->wait_out(warning)) << tunnel.client->out();
    const std::string out = tunnel.client->out();
    EXPECT_EQ(out.find(warning), out.rfind(warning)) << out;
    tunnel.client->signal(SIGINT);
    EXPECT_EQ(tunnel.client->wait_exit(), 0);
  }
}

// The WARN lines of a client's output, each from its message on.
std::vector<std::string> warnings(const std::string& out) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  const std::string mark = " WARN orvantis_cli::client::session: ";
  for (std::string line; std::getline(in, line);) {
    if (const auto at = line.find(mark); at != std::string::npos) lines.push_back(line.substr(at + mark.size()));
  }
  return lines;
}

// Each failed attempt leaves two lines: the failed step's warning with its
// cause, then the reconnect line whose reason is that step and the same cause;
// nothing else warns about it, whichever step failed.
TEST(EndToEnd, EachFailedAttemptLogsItsStepOnceThenTheReconnect) {
  const int unused = listen_loopback(1);
  const std::string closed = "127.0.0.1:" + std::to_string(bound_port(unused));
  ::close(unused);                // nothing listens there any more
  TcpServer not_tls([](int) {});  // accepts, then closes without a word
  const std::string silent = "127.0.0.1:" + std::to_string(not_tls.port());
  struct Case {
    const char* what;
    std::string edge;
    std::vector<std::string> env;
    std::string step;
    std::string cause;  // how the step's error begins
  } cases[] = {
      {"a refused port",
       closed,
       {},
       "không kết nối được TCP tới Edge",
       "không kết nối được tới " + closed + ": Connection refused"},
      {"a name that does not resolve",
       "nothing.invalid:4443",
       {},
       "không kết nối được TCP tới Edge",
       "không phân giải được tên máy 'nothing.invalid': "},
      {"a peer that is no TLS server",
       silent,
       {},
       "lỗi bắt tay TLS 1.3",
       "bắt tay TLS với Edge " + silent + " thất bại: "},
      {"a proxy that refuses",
       silent,
       {"ORVANTIS_PROXY=http://" + closed},
       "không kết nối được tới Edge qua proxy",
       "proxy http://" + closed + ": không kết nối được tới " + closed + ": Connection refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir home;
    std::vector<std::string> env{"HOME=" + home.path().string(), "XDG_CONFIG_HOME=" + home.path().string(),
                                 "ORVANTIS_NO_AUTO_UPDATE=1", "NO_COLOR=1"};
    env.insert(env.end(), c.env.begin(), c.env.end());
    Process client(
        {env_or("ORVANTIS_BIN", "orvantis"), "--token", "t", "--backend", "native", "--edge-addr", c.edge, "tcp", "22"},
        env);
    const std::string retry = "mất kết nối tới Edge; tự động kết nối lại edge=" + c.edge + " retry_in_secs=";
    ASSERT_TRUE(client.wait_out(retry + "4 ")) << client.out();  // two attempts
    auto lines = warnings(client.out());
    lines.resize(std::min<std::size_t>(lines.size(), 4));
    ASSERT_EQ(lines.size(), 4u) << client.out();
    const std::string head = c.step + " edge=" + c.edge + " error=";
    for (std::size_t attempt = 0; attempt < 2; ++attempt) {  // the system's words may differ between attempts
      const std::string& step = lines[2 * attempt];
      ASSERT_EQ(step.rfind(head + c.cause, 0), 0u) << step;
      const std::string wait = attempt == 0 ? "2" : "4";
      EXPECT_EQ(lines[2 * attempt + 1], retry + wait + " reason=" + c.step + ": " + step.substr(head.size()));
    }
    client.signal(SIGINT);
    EXPECT_EQ(client.wait_exit(), 0);
  }
}

// A project too large for one ClientHello fails at once with how many tunnels
// fit, instead of connecting and retrying for ever.
TEST(EndToEnd, UpRefusesAProjectWhoseHelloExceedsOneFrame) {
  std::atomic<int> dialled{0};
  TcpServer edge([&](int) { ++dialled; });
  for (int tunnels : {5000, 20000}) {
    TempDir dir;
    std::string text;
    for (int i = 0; i < tunnels; ++i)
      text += "[[tunnels]]\nprotocol = \"tcp\"\nlocal_port = " + std::to_string(1 + i % 60000) + "\n";
    const auto project = dir.write("orvantis.toml", text);
    Process client(
        {env_or("ORVANTIS_BIN", "orvantis"), "--token", "t", "--backend", "native", "--edge-addr",
         "127.0.0.1:" + std::to_string(edge.port()), "up", project.string()},
        {"HOME=" + dir.path().string(), "XDG_CONFIG_HOME=" + dir.path().string(), "ORVANTIS_NO_AUTO_UPDATE=1"});
    EXPECT_EQ(client.wait_exit(), 1) << tunnels;
    const std::string err = client.err();
    EXPECT_EQ(
        err.rfind(
            "Error: Quá nhiều tunnel cho một kết nối: ClientHello của " + std::to_string(tunnels) + " tunnel dài ", 0),
        0u)
        << err;
    EXPECT_NE(err.find(" byte, vượt giới hạn khung 65536 byte; một ClientHello chỉ chứa được "), std::string::npos)
        << err;
  }
  EXPECT_EQ(dialled.load(), 0);
}

TEST(EndToEnd, UpRefusesAProjectEdgeAddressWithoutConfirmation) {
  TempDir dir;
  const auto project = dir.write(
      "orvantis.toml", "edge_addr = \"198.51.100.7:4443\"\n[[tunnels]]\nprotocol = \"tcp\"\nlocal_port = 22\n");
  Process client(
      {env_or("ORVANTIS_BIN", "orvantis"), "--token", "t", "--backend", "native", "up", project.string()},
      {"HOME=" + dir.path().string(), "XDG_CONFIG_HOME=" + dir.path().string(), "ORVANTIS_NO_AUTO_UPDATE=1"});
  EXPECT_EQ(client.wait_exit(), 1);
  EXPECT_EQ(client.err(),
            "Error: Từ chối dùng edge_addr='198.51.100.7:4443' từ tệp cấu hình để tránh rò rỉ token tới máy chủ không "
            "tin cậy. Truyền --allow-config-edge hoặc --edge-addr để xác nhận.\n");
}

}  // namespace
}  // namespace orvantis::testing
