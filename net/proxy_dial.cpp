// Dialing through a proxy: HTTP CONNECT and SOCKS5 (RFC 1928, with the
// user/password method of RFC 1929), each within the caller's deadline.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <vector>

#include "net/dial.hpp"
#include "net/proxy.hpp"
#include "net/proxy_impl.hpp"
#include "platform/no_throw.hpp"
#include "platform/text.hpp"

namespace orvantis::net {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using namespace detail;

// The proxy's side of the exchange: a failed read or write is the proxy
// closing the connection, which the callers say with the proxy's name.
asio::awaitable<boost::system::error_code> read_exact(tcp::socket& socket, std::vector<std::uint8_t>& bytes,
                                                      std::size_t n) {
  bytes.resize(n);
  auto [ec, got] = co_await asio::async_read(socket, asio::buffer(bytes), platform::kNoThrow);
  co_return ec;
}

asio::awaitable<boost::system::error_code> write_all(tcp::socket& socket, const std::vector<std::uint8_t>& bytes) {
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(bytes), platform::kNoThrow);
  co_return ec;
}

Error socks_closed(const ProxyUrl& proxy, const boost::system::error_code& ec) {
  return proxy_error(proxy, "(SOCKS5) đóng kết nối: " + ec.message());
}

const char* socks_reply_text(std::uint8_t code) {
  switch (code) {
    case 1: return "lỗi chung của máy chủ SOCKS";
    case 2: return "quy tắc của proxy không cho phép";
    case 3: return "không tới được mạng";
    case 4: return "không tới được máy";
    case 5: return "bị từ chối kết nối";
    case 6: return "hết TTL";
    case 7: return "lệnh không được hỗ trợ";
    case 8: return "kiểu địa chỉ không được hỗ trợ";
    default: return "mã lỗi không rõ";
  }
}

// Method selection and, when chosen, RFC 1929's user/password exchange.
asio::awaitable<Status> socks_authenticate(tcp::socket& socket, const ProxyUrl& proxy) {
  const bool with_password = proxy.user.has_value();
  std::vector<std::uint8_t> greeting{5, 1, 0};
  if (with_password) greeting = {5, 2, 0, 2};
  if (auto sent = co_await write_all(socket, greeting)) co_return socks_closed(proxy, sent);
  std::vector<std::uint8_t> chosen;
  if (auto failed = co_await read_exact(socket, chosen, 2)) co_return socks_closed(proxy, failed);
  if (chosen[0] != 5) co_return proxy_error(proxy, "không phải máy chủ SOCKS5");
  if (chosen[1] == 0) co_return Status{};
  if (chosen[1] != 2 || !with_password)
    co_return proxy_error(proxy, "(SOCKS5) đòi cách xác thực không hỗ trợ hoặc cần tên người dùng và mật khẩu");
  const std::string& user = *proxy.user;
  const std::string password = proxy.password.value_or(std::string());
  if (user.size() > 255 || password.size() > 255) co_return proxy_error(proxy, "(SOCKS5): tên hoặc mật khẩu quá dài");
  std::vector<std::uint8_t> login{1, static_cast<std::uint8_t>(user.size())};
  login.insert(login.end(), user.begin(), user.end());
  login.push_back(static_cast<std::uint8_t>(password.size()));
  login.insert(login.end(), password.begin(), password.end());
  if (auto sent = co_await write_all(socket, login)) co_return socks_closed(proxy, sent);
  std::vector<std::uint8_t> verdict;
  if (auto failed = co_await read_exact(socket, verdict, 2)) co_return socks_closed(proxy, failed);
  if (verdict[1] != 0) co_return proxy_error(proxy, "(SOCKS5) từ chối tên người dùng hoặc mật khẩu");
  co_return Status{};
}

// The address field of a CONNECT request: the name (socks5h) or an address
// resolved here (socks5).
asio::awaitable<Result<std::vector<std::uint8_t>>> socks_address(const ProxyUrl& proxy, const std::string& host,
                                                                 std::uint16_t port) {
  std::vector<std::uint8_t> field;
  boost::system::error_code ec;
  auto address = asio::ip::make_address(host, ec);
  if (ec && proxy.scheme == ProxyUrl::Scheme::Socks5) {
    // The caller's deadline bounds the whole exchange, this included.
    auto resolving = resolve(host, std::to_string(port), platform::Clock::TimePoint::max());  // named: GCC 12
    auto endpoints = co_await std::move(resolving);
    if (!endpoints) co_return std::move(endpoints).error();
    address = endpoints->front().address();
    ec = {};
  }
  if (ec) {
    if (host.size() > 255) co_return Error("tên máy quá dài cho SOCKS5");
    field = {3, static_cast<std::uint8_t>(host.size())};
    field.insert(field.end(), host.begin(), host.end());
  } else if (address.is_v4()) {
    const auto bytes = address.to_v4().to_bytes();
    field = {1};
    field.insert(field.end(), bytes.begin(), bytes.end());
  } else {
    const auto bytes = address.to_v6().to_bytes();
    field = {4};
    field.insert(field.end(), bytes.begin(), bytes.end());
  }
  field.push_back(static_cast<std::uint8_t>(port >> 8));
  field.push_back(static_cast<std::uint8_t>(port & 0xff));
  co_return field;
}

asio::awaitable<Status> socks_connect(tcp::socket& socket, const ProxyUrl& proxy, const std::string& host,
                                      std::uint16_t port) {
  if (auto authed = co_await socks_authenticate(socket, proxy); !authed) co_return authed;
  auto address = co_await socks_address(proxy, host, port);
  if (!address) co_return address.error();
  std::vector<std::uint8_t> request{5, 1, 0};
  request.insert(request.end(), address->begin(), address->end());
  if (auto sent = co_await write_all(socket, request)) co_return socks_closed(proxy, sent);
  std::vector<std::uint8_t> reply;
  if (auto failed = co_await read_exact(socket, reply, 4)) co_return socks_closed(proxy, failed);
  // A reply of another version is not a SOCKS5 answer, whatever its second byte says.
  if (reply[0] != 5) co_return proxy_error(proxy, "(SOCKS5) trả lời không hợp lệ");
  if (reply[1] != 0) {
    std::string what = "(SOCKS5) từ chối kết nối tới " + target_text(host, port) + ": ";
    what += std::to_string(reply[1]);
    what += ' ';
    what += socks_reply_text(reply[1]);
    co_return proxy_error(proxy, what);
  }
  // The bound address: its length depends on its type, then two port bytes.
  std::size_t rest = reply[3] == 1 ? 4 : reply[3] == 4 ? 16 : 0;
  if (reply[3] == 3) {
    std::vector<std::uint8_t> length;
    if (auto failed = co_await read_exact(socket, length, 1)) co_return socks_closed(proxy, failed);
    rest = length[0];
  } else if (rest == 0) {
    co_return proxy_error(proxy, "(SOCKS5) trả lời không hợp lệ");
  }
  std::vector<std::uint8_t> bound;
  if (auto failed = co_await read_exact(socket, bound, rest + 2)) co_return socks_closed(proxy, failed);
  co_return Status{};
}

// Every scheme but Http goes to SOCKS here, which holds because dial_via_proxy turns Https away
// first.
asio::awaitable<Status> negotiate(tcp::socket& socket, const ProxyUrl& proxy, const std::string& host,
                                  std::uint16_t port) {
  if (proxy.scheme == ProxyUrl::Scheme::Http) co_return co_await http_connect(socket, proxy, host, port);
  co_return co_await socks_connect(socket, proxy, host, port);
}

}  // namespace

std::string connect_request(const ProxyUrl& proxy, std::string_view host, std::uint16_t port) {
  const std::string target = target_text(host, port);
  std::string request = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
  if (proxy.user) {
    request += "Proxy-Authorization: Basic ";
    request += text::base64_encode(*proxy.user + ":" + proxy.password.value_or(std::string()));
    request += "\r\n";
  }
  request += "\r\n";
  return request;
}

std::optional<ConnectReply> parse_connect_reply(std::string_view head) {
  const std::string_view line = head.substr(0, head.find("\r\n"));
  // The shortest accepted line is "HTTP/1.1 200", 12 characters: the version in 0 to 7, a space at
  // 8 and the status digits at 9 to 11.
  if (!line.starts_with("HTTP/1.") || line.size() < 12 || line[8] != ' ') return std::nullopt;
  ConnectReply reply;
  for (std::size_t i = 9; i < 12; ++i) {
    if (line[i] < '0' || line[i] > '9') return std::nullopt;
    reply.status = reply.status * 10 + (line[i] - '0');
  }
  // Rejects a longer number such as "2000", whose first three digits would otherwise pass as 200.
  if (line.size() > 12 && line[12] != ' ') return std::nullopt;
  if (line.size() > 13) reply.reason = std::string(line.substr(13));
  return reply;
}

namespace detail {

std::string target_text(std::string_view host, std::uint16_t port) {
  std::string out = text::bracket_ipv6(host);
  out += ':';
  out += std::to_string(port);
  return out;
}

Error proxy_error(const ProxyUrl& proxy, std::string_view what) {
  std::string text = "proxy ";
  text += proxy.display();
  text += ' ';
  text += what;
  return Error(std::move(text));
}

std::chrono::milliseconds left_until(platform::Clock::TimePoint deadline) {
  const auto now = platform::steady_now();
  if (now >= deadline) return std::chrono::milliseconds(0);
  // Rounds up so that 0.4 ms left becomes a 1 ms wait and not zero. A deadline already past gives
  // 0, never a negative wait.
  return std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
}

asio::awaitable<Result<tcp::socket>> connect_to_proxy(const ProxyUrl& proxy, platform::Clock::TimePoint deadline) {
  auto dialing = dial(proxy.host, std::to_string(proxy.port), deadline);  // named: the GCC 12 rule
  auto connected = co_await std::move(dialing);
  if (!connected) co_return connected.error().context("proxy " + proxy.display());
  co_return std::move(*connected);
}

}  // namespace detail

asio::awaitable<Result<tcp::socket>> dial_via_proxy(const ProxyUrl& proxy, std::string host, std::uint16_t port,
                                                    platform::Clock::TimePoint deadline) {
  // The result is a bare TCP socket, which cannot carry the TLS layer that an https proxy needs;
  // tls_connect_via_https_proxy handles that scheme.
  if (proxy.scheme == ProxyUrl::Scheme::Https) co_return proxy_error(proxy, "(https) cần TLS tới proxy");
  auto connected = co_await connect_to_proxy(proxy, deadline);
  if (!connected) co_return connected.error();
  tcp::socket socket = std::move(*connected);
  // Whichever side finishes first cancels the other. A failed negotiation is returned as a Status
  // and not thrown, so it also ends the race at once. The socket, host and proxy are held by
  // reference and must outlive this await.
  auto raced = co_await (negotiate(socket, proxy, host, port) || platform::sleep_for(left_until(deadline)));
  // Index 1 is the timer. The socket is closed on return, since a half-finished exchange cannot be
  // resumed.
  if (raced.index() == 1) co_return proxy_error(proxy, "không trả lời kịp");
  if (auto& done = std::get<0>(raced); !done) co_return done.error();
  co_return std::move(socket);
}

}  // namespace orvantis::net
