#include "inspector/replay.hpp"

#include <array>
#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "inspector/capture.hpp"
#include "net/origin.hpp"
#include "net/proxy_protocol.hpp"
#include "platform/clock.hpp"
#include "platform/text.hpp"
#include "platform/no_throw.hpp"

namespace orvantis::inspector {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;
using platform::kNoThrow;
// Covers connecting, sending and reading together. The error text in send_replay repeats the
// number, so change both.
constexpr auto kReplayTimeout = std::chrono::seconds(30);

// Headers that describe the recorded connection or its framing, not the request.
bool is_framing(std::string_view name) {
  for (const char* f : {"content-length", "transfer-encoding", "connection", "keep-alive", "proxy-connection", "te",
                        "trailer", "upgrade"}) {
    if (text::equal_ignoring_case(name, f)) return true;
  }
  return false;
}

bool is_token(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// A CR or LF would end the header line early and let the rest pass for another header. An empty
// value is allowed.
bool is_field_value(std::string_view text) {
  for (char c : text) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

bool is_target(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    // Without the cast, a byte from 0x80 up is negative where char is signed and would count as a
    // control character; with it, UTF-8 passes.
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return false;
  }
  return true;
}

std::uint64_t millis_since(platform::Clock::TimePoint t0) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(platform::steady_now() - t0).count());
}

// The connection a replay goes over: to the origin as the tunnel reaches it.
asio::awaitable<Result<net::OriginStream>> connect_target(const ReplayTarget& target) {
  if (!target.origin) {
    auto [host, port] = text::split_host_port(target.local_target);
    const net::OriginAddress address{net::OriginKind::Tcp, host, port, {}};
    const net::OriginTls tls;
    co_return co_await net::connect_origin(address, tls);
  }
  auto stream = co_await net::connect_origin(target.origin->address, target.origin->options.tls);
  if (!stream || target.origin->options.proxy_protocol == net::ProxyProtocol::None) co_return stream;
  const std::string preface =
      net::proxy_protocol_header(target.origin->options.proxy_protocol, target.peer_ip, 0, stream->remote_endpoint());
  auto [ec, n] = co_await stream->write_all(asio::buffer(preface));
  if (ec) co_return Error("không gửi được tiêu đề PROXY protocol tới dịch vụ cục bộ", {ec.message()});
  co_return stream;
}

asio::awaitable<Result<ReplayResult>> send_and_read(const ReplayTarget& target, const std::string& bytes) {
  const auto t0 = platform::steady_now();
  auto connected = co_await connect_target(target);
  if (!connected) co_return connected.error();
  net::OriginStream& socket = *connected;

  ExchangeCapture capture;
  capture.request_bytes(text::bytes_of(bytes));
  auto [wec, written] = co_await socket.write_all(asio::buffer(bytes));
  if (wec) co_return Error("không gửi được yêu cầu phát lại tới dịch vụ cục bộ", {wec.message()});

  ReplayResult result;
  result.req_bytes = written;
  std::array<std::uint8_t, 16384> buffer;
  while (!capture.response_settled()) {
    auto [ec, n] = co_await socket.read_some(asio::buffer(buffer));
    if (ec) {
      capture.response_ended();
      break;
    }
    result.resp_bytes += n;
    capture.response_bytes({buffer.data(), n});
  }
  result.duration_ms = millis_since(t0);
  result.detail = capture.detail();
  co_return result;
}

}  // namespace

Result<std::string> replay_bytes(const ReplayRequest& request) {
  if (!is_token(request.method)) return Error("Method không hợp lệ");
  if (!is_target(request.target)) return Error("Path không hợp lệ");
  std::string out = request.method + " " + request.target + " HTTP/1.1\r\n";
  for (const auto& h : request.headers) {
    if (!is_token(h.name) || !is_field_value(h.value)) return Error("Header không hợp lệ: " + h.name);
    // Skipped only after the check above, so a malformed framing header still fails the whole
    // request.
    if (is_framing(h.name)) continue;
    out += h.name + ": " + h.value + "\r\n";
  }
  const bool may_have_body =
      request.method != "GET" && request.method != "HEAD" && request.method != "DELETE" && request.method != "OPTIONS";
  // An empty POST gets "Content-Length: 0", an empty GET no such line, and a GET with a 5-byte
  // body "Content-Length: 5".
  if (!request.body.empty() || may_have_body) out += "Content-Length: " + std::to_string(request.body.size()) + "\r\n";
  out += "Connection: close\r\n\r\n";
  out += request.body;
  return out;
}

asio::awaitable<Result<ReplayResult>> send_replay(ReplayTarget target, std::string bytes, Signal stop) {
  // send_and_read holds references to `target` and `bytes`, which live in this frame; || cancels
  // the losers and waits for them to finish, so the references stay valid. Index 0 is the exchange
  // itself, failed or not.
  auto raced = co_await (send_and_read(target, bytes) || platform::sleep_for(kReplayTimeout) || stop.wait());
  if (raced.index() == 1) co_return Error("Dịch vụ cục bộ không trả lời trong 30 giây");
  if (raced.index() == 2) co_return Error("Inspector đang dừng");
  co_return std::move(std::get<0>(raced));
}

}  // namespace orvantis::inspector
