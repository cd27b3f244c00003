#pragma once
// The parts of proxy dialing shared by the plain and the TLS connection to a
// proxy: the CONNECT exchange over any Asio stream, and reaching the proxy.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <chrono>
#include <string>
#include <string_view>

#include "net/proxy.hpp"
#include "platform/no_throw.hpp"

namespace orvantis::net::detail {

std::string target_text(std::string_view host, std::uint16_t port);
// "proxy <scheme://host:port> <what>": never the credentials.
Error proxy_error(const ProxyUrl& proxy, std::string_view what);
std::chrono::milliseconds left_until(platform::Clock::TimePoint deadline);
// Resolves the proxy's host and connects to one of its addresses.
boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>> connect_to_proxy(const ProxyUrl& proxy,
                                                                              platform::Clock::TimePoint deadline);

// A reply head longer than this is no proxy's answer to CONNECT.
inline constexpr std::size_t kMaxReplyHead = 16 * 1024;

// CONNECT host:port and the proxy's reply head, over `stream` (TCP or TLS).
template <class Stream>
boost::asio::awaitable<Status> http_connect(Stream& stream, const ProxyUrl& proxy, const std::string& host,
                                            std::uint16_t port) {
  namespace asio = boost::asio;
  const std::string request = connect_request(proxy, host, port);
  auto [wec, written] = co_await asio::async_write(stream, asio::buffer(request), platform::kNoThrow);
  if (wec) co_return proxy_error(proxy, "đóng kết nối khi nhận CONNECT: " + wec.message());
  std::string head;
  std::array<char, 1024> chunk{};
  while (head.find("\r\n\r\n") == std::string::npos) {
    if (head.size() > kMaxReplyHead) co_return proxy_error(proxy, "trả lời CONNECT quá dài");
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(chunk), platform::kNoThrow);
    if (ec) co_return proxy_error(proxy, "đóng kết nối trước khi trả lời CONNECT: " + ec.message());
    head.append(chunk.data(), n);
  }
  const auto reply = parse_connect_reply(head);
  if (!reply) co_return proxy_error(proxy, "trả lời CONNECT không hợp lệ");
  if (reply->status < 200 || reply->status > 299) {
    std::string what = "từ chối mở đường hầm tới " + target_text(host, port) + ": ";
    what += std::to_string(reply->status);
    if (!reply->reason.empty()) what += ' ' + reply->reason;
    co_return proxy_error(proxy, what);
  }
  // The Edge's TLS client speaks first: a proxy that sends more is not a tunnel.
  if (head.size() != head.find("\r\n\r\n") + 4) co_return proxy_error(proxy, "gửi dữ liệu thừa sau trả lời CONNECT");
  co_return Status{};
}

}  // namespace orvantis::net::detail
