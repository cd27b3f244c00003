// dial_via_proxy against proxies that misbehave: each ends with an error that
// names the proxy and what went wrong, within the deadline.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <string>

#include "../support/net.hpp"
#include "net/proxy.hpp"

namespace orvantis::net {
namespace {

// A proxy that answers whatever it is sent with `reply`, then waits for the
// client to go; and the error dial_via_proxy ends with.
std::string dial_error(const std::string& scheme, const std::string& reply) {
  testing::TcpServer peer([&reply](int fd) {
    char buf[1024];
    if (::recv(fd, buf, sizeof buf, 0) <= 0) return;
    testing::send_all(fd, reply.data(), reply.size());
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
  });
  const ProxyUrl proxy = *parse_proxy_url(scheme + "://127.0.0.1:" + std::to_string(peer.port()));
  boost::asio::io_context io;
  std::string error;
  auto attempt = [&]() -> boost::asio::awaitable<void> {
    auto dial = dial_via_proxy(proxy, "edge.test", 4443, platform::steady_now() + std::chrono::milliseconds(500));
    auto done = co_await std::move(dial);
    error = done ? "connected" : done.error().message();
  };
  boost::asio::co_spawn(io, attempt, boost::asio::detached);
  io.run();
  return error;
}

TEST(DialViaProxy, HostileRepliesEndWithTheirOwnError) {
  const std::string endless_head = "HTTP/1.1 200 OK\r\n" + std::string(20 * 1024, 'x');
  struct Case {
    const char* what;
    std::string scheme, reply, error;
  } cases[] = {
      {"a head past 16 KiB", "http", endless_head, "trả lời CONNECT quá dài"},
      {"no answer", "http", "", "không trả lời kịp"},
      {"bytes after the head", "http", "HTTP/1.1 200 OK\r\n\r\nEXTRA", "gửi dữ liệu thừa sau trả lời CONNECT"},
      {"not HTTP", "http", "SSH-2.0-x\r\n\r\n", "trả lời CONNECT không hợp lệ"},
      {"not SOCKS5", "socks5h", "HTTP/1.1 400 Bad\r\n\r\n", "không phải máy chủ SOCKS5"},
      {"SOCKS5 wants a password we lack", "socks5h", std::string("\x05\x02", 2),
       "(SOCKS5) đòi cách xác thực không hỗ trợ hoặc cần tên người dùng và mật khẩu"},
      // Both replies at once: the method chosen, then CONNECT refused (5).
      {"SOCKS5 refuses the Edge", "socks5h", std::string("\x05\x00\x05\x05\x00\x01", 6),
       "(SOCKS5) từ chối kết nối tới edge.test:4443: 5 bị từ chối kết nối"},
      // A "success" of another version (SOCKS4's reply, say) is no tunnel.
      {"a CONNECT reply of version 4", "socks5h", std::string("\x05\x00\x04\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12),
       "(SOCKS5) trả lời không hợp lệ"},
      {"a CONNECT reply of version 0", "socks5h", std::string("\x05\x00\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12),
       "(SOCKS5) trả lời không hợp lệ"},
  };
  for (const auto& c : cases) {
    const std::string error = dial_error(c.scheme, c.reply);
    EXPECT_NE(error.find(c.error), std::string::npos) << c.what << ": " << error;
    EXPECT_EQ(error.rfind("proxy " + c.scheme + "://127.0.0.1:", 0), 0u) << c.what << ": " << error;
  }
}

}  // namespace
}  // namespace orvantis::net
