// The real binary against an Edge whose Yamux is the independent Go
// implementation: the Go relay serves the client's connection and carries every
// stream to the dev Edge, which keeps the tunnels, the admin line and the
// public ports. What our client does over Yamux must hold against that peer.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <thread>

#include "e2e.hpp"

namespace orvantis::testing {
namespace {

using namespace std::chrono_literals;

class GoFrontedEdge : public TestEdge {
 public:
  explicit GoFrontedEdge(std::vector<std::string> extra = {}) : TestEdge(std::move(extra)) {
    relay = std::make_unique<Process>(
        std::vector<std::string>{paths::yamux_peer(), "relay", addr(), (dir / "relay.pem").string()});
    port = 0;
    if (auto l = relay->line_after("listening ")) port = port_of(*l);  // clients dial the relay
    cert = dir / "relay.pem";
  }
  std::unique_ptr<Process> relay;
};

class EndToEndGoYamux : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(paths::yamux_peer())) GTEST_SKIP() << "the Go peer is not built (no Go here)";
  }
};

const char* const kReply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";

TcpServer go_peer_service() {
  return TcpServer([](int fd) {
    char buf[4096];
    if (::recv(fd, buf, sizeof buf, 0) > 0) send_all(fd, kReply, std::strlen(kReply));
  });
}

// The public port of the newest banner's HTTP line (each session prints one).
std::uint16_t newest_http_port(const std::string& out) {
  const std::string mark = "[HTTP] http://127.0.0.1:";
  const auto at = out.rfind(mark);
  return at == std::string::npos ? 0 : static_cast<std::uint16_t>(std::stoi(out.substr(at + mark.size())));
}

std::size_t count_of(const std::string& out, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = out.find(needle); at != std::string::npos; at = out.find(needle, at + 1)) ++n;
  return n;
}

bool wait_banners(Process& client, std::size_t n) {
  return eventually([&] { return count_of(client.out(), "KẾT NỐI TRỰC TUYẾN") >= n; }, 20s);
}

TEST_F(EndToEndGoYamux, HttpThroughPolicyDrainAndLostConnection) {
  GoFrontedEdge edge;
  ASSERT_NE(edge.port, 0);
  auto service = go_peer_service();
  TempDir home;
  auto client = start_client(edge, home, {"http", std::to_string(service.port()), "--inspect-port", "0"});
  ASSERT_TRUE(client->wait_out("Nhấn Ctrl+C để ngắt kết nối.\n")) << client->out() << client->err();
  const std::string request = "GET /qua-go HTTP/1.1\r\nHost: demo.local\r\n\r\n";
  EXPECT_EQ(exchange(newest_http_port(client->out()), request), kReply);

  edge.admin("policy tun1 1250000 0 -");
  EXPECT_TRUE(client->wait_out("[Orvantis] Cập nhật chính sách tun1: tốc độ 10 Mbps\n"));

  edge.admin("drain 0");
  ASSERT_TRUE(wait_banners(*client, 2)) << client->out() << client->err();
  EXPECT_EQ(exchange(newest_http_port(client->out()), request), kReply);

  // The dev Edge drops its side; the relay then closes the client's connection.
  edge.admin("drop");
  EXPECT_TRUE(client->wait_out("mất kết nối tới Edge; tự động kết nối lại")) << client->err();
  ASSERT_TRUE(wait_banners(*client, 3)) << client->out() << client->err();
  EXPECT_EQ(exchange(newest_http_port(client->out()), request), kReply);

  client->signal(SIGINT);
  EXPECT_EQ(client->wait_exit(), 0);
  EXPECT_EQ(count_of(client->out(), "[Orvantis] Đang ngắt kết nối an toàn..."), 1u);
}

TEST_F(EndToEndGoYamux, TcpEchoKeepsEveryByteAndManyConnectionsRunAtOnce) {
  GoFrontedEdge edge;
  PollEchoServer echo;
  TempDir home;
  auto [client, public_port] = start_tunnel(edge, home, {"tcp", std::to_string(echo.port())});
  ASSERT_NE(public_port, 0) << client->err();

  // Larger than every window on the way, both directions at once, then a half-close.
  EXPECT_TRUE(echo_comes_back_whole(public_port, 48u << 20, 11));
  const Crowd crowd = echo_crowd(public_port, 200, 1024);
  EXPECT_EQ(crowd.intact, 200);
  for (int fd : crowd.fds) ::close(fd);

  client->signal(SIGINT);
  EXPECT_EQ(client->wait_exit(), 0);
}

TEST_F(EndToEndGoYamux, UdpPeersGetReplies) {
  GoFrontedEdge edge;
  UdpEchoServer service;
  TempDir home;
  auto [client, public_port] = start_tunnel(edge, home, {"udp", std::to_string(service.port())});
  ASSERT_NE(public_port, 0) << client->err();
  expect_udp_echoes(public_port, 3);
  client->signal(SIGINT);
  EXPECT_EQ(client->wait_exit(), 0) << client->err();
}

}  // namespace
}  // namespace orvantis::testing
