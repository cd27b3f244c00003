// An Edge that announces visitors with chosen peer_ip bytes: what reaches the
// service (forwarding headers, the PROXY line), the log and the inspector is
// an address or "unknown", never the bytes themselves.
#include <gtest/gtest.h>

#include <csignal>
#include <mutex>
#include <string>
#include <vector>

#include "client/visitor_address.hpp"
#include "e2e.hpp"
#include "tests/support/eventually.hpp"

namespace orvantis::testing {
namespace {

std::string hex_of(const std::string& bytes) {
  static const char* const kDigits = "0123456789abcdef";
  std::string out;
  for (const unsigned char c : bytes) out += {kDigits[c >> 4], kDigits[c & 15]};
  return out;
}

TEST(PeerIp, OnlyAnAddressPasses) {
  const struct {
    std::string announced;
    std::string kept;
  } cases[] = {
      {"203.0.113.9", "203.0.113.9"},
      {"2001:db8::1", "2001:db8::1"},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
      {"::ffff:192.0.2.1", "::ffff:192.0.2.1"},
      {"", "unknown"},
      {"unknown", "unknown"},
      {"1.2.3.4\r\nX-Injected: 1", "unknown"},
      {"1.2.3.4\nX", "unknown"},
      {"\x1b[31m1.2.3.4", "unknown"},
      {"1.2.3.4, for=6.6.6.6", "unknown"},
      {"1.2.3.4;proto=http", "unknown"},
      {"fe80::1%eth0", "unknown"},
      {"localhost", "unknown"},
      {"1.2.3", "unknown"},
      {"01.2.3.4", "unknown"},
      {std::string(200, '1'), "unknown"},
      {std::string("1.2.3.4\0", 8), "unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(client::checked_peer_ip(c.announced), c.kept) << hex_of(c.announced);
}

// The service records each connection's bytes up to the end of its head.
struct RecordingService {
  std::mutex mutex;
  std::vector<std::string> heads;
  TcpServer server{[this](int fd) {
    set_recv_timeout(fd, 30);
    std::string seen;
    char piece[4096];
    while (seen.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(fd, piece, sizeof piece, 0);
      if (n <= 0) return;
      seen.append(piece, static_cast<std::size_t>(n));
    }
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
    send_all(fd, answer.data(), answer.size());
    std::lock_guard lock(mutex);
    heads.push_back(seen);
  }};
  std::string last() {
    std::lock_guard lock(mutex);
    return heads.empty() ? std::string() : heads.back();
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return heads.size();
  }
};

TEST(EndToEndHostileEdge, PeerIpBytesReachNothingButAsAnAddress) {
  const struct {
    std::string announced;
    std::string forwarded_for;  // what X-Forwarded-For and the PROXY line carry
    std::string forwarded;      // the Forwarded header's for=
  } cases[] = {
      {"1.2.3.4\r\nX-Injected: 1\r\n\r\nGET /second HTTP/1.1\r\nHost: x", "unknown", "unknown"},
      {"1.2.3.4\nX-Injected: 1", "unknown", "unknown"},
      {"\x1b]0;owned\x07", "unknown", "unknown"},
      {"1.2.3.4, for=6.6.6.6", "unknown", "unknown"},
      {"2001:db8::7", "2001:db8::7", "\"[2001:db8::7]\""},
      {"198.51.100.7", "198.51.100.7", "198.51.100.7"},
  };
  TestEdge edge;
  ASSERT_NE(edge.port, 0);
  RecordingService service;
  TempDir home;
  auto client = start_client(edge, home,
                             {"http", std::to_string(service.server.port()), "--inspect-port", "0",
                              "--forwarded-headers", "--proxy-protocol", "v1"},
                             {"SPDLOG_LEVEL=debug"});
  ASSERT_TRUE(client->wait_out("Nhấn Ctrl+C")) << client->err();
  const std::uint16_t public_port = edge.public_port("tun1");
  auto inspector = client->line_after("  Inspector  : http://127.0.0.1:");
  ASSERT_TRUE(inspector);
  const std::uint16_t inspector_port = static_cast<std::uint16_t>(std::stoi(*inspector));
  std::size_t served = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(hex_of(c.announced));
    ASSERT_EQ(edge.admin("peer-ip tun1 " + hex_of(c.announced)), "ok 1");
    const std::string reply = testing::exchange(public_port, "GET /first HTTP/1.1\r\nHost: app.test\r\n\r\n");
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK")) << reply;
    ASSERT_TRUE(eventually([&] { return service.count() == served + 1; }));
    ++served;
    const std::string head = service.last();
    const std::string proxy_line = c.forwarded_for == "unknown" ? "PROXY UNKNOWN\r\n" : "PROXY TCP";
    EXPECT_TRUE(head.starts_with(proxy_line)) << head;
    EXPECT_NE(head.find("\r\nX-Forwarded-For: " + c.forwarded_for + "\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\nForwarded: for=" + c.forwarded + ";proto="), std::string::npos) << head;
    EXPECT_EQ(head.find("X-Injected"), std::string::npos) << head;
    EXPECT_EQ(head.find("/second"), std::string::npos) << head;
    EXPECT_EQ(head.find("6.6.6.6"), std::string::npos) << head;
  }
  const std::string json = testing::exchange(
      inspector_port, "GET /api/requests HTTP/1.1\r\nHost: 127.0.0.1:" + *inspector + "\r\nConnection: close\r\n\r\n");
  EXPECT_NE(json.find("\"peer_ip\":\"unknown\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"peer_ip\":\"2001:db8::7\""), std::string::npos) << json;
  for (const char* bad : {"X-Injected", "6.6.6.6", "owned", "\\u001b"}) EXPECT_EQ(json.find(bad), std::string::npos);
  client->signal(SIGINT);
  EXPECT_EQ(client->wait_exit(), 0);
  const std::string log = client->out() + client->err();
  EXPECT_NE(log.find("peer_ip from the Edge is not an address"), std::string::npos) << log;
  EXPECT_EQ(log.find('\x1b'), std::string::npos);
  EXPECT_EQ(log.find("\nX-Injected"), std::string::npos);
}

}  // namespace
}  // namespace orvantis::testing
