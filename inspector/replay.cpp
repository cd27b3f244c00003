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
#include "platform/clock.hpp"
#include "platform/text.hpp"
#include "platform/no_throw.hpp"

namespace orvantis::inspector {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;
using platform::kNoThrow;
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

bool is_field_value(std::string_view text) {
  for (char c : text) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

bool is_target(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return false;
  }
  return true;
}

std::uint64_t millis_since(platform::Clock::TimePoint t0) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(platform::steady_now() - t0).count());
}

asio::awaitable<Result<ReplayResult>> send_and_read(const std::string& local_target, const std::string& bytes) {
  auto ex = co_await asio::this_coro::executor;
  const auto t0 = platform::steady_now();
  auto [host, port] = text::split_host_port(local_target);
  tcp::resolver resolver(ex);
  auto [rec, found] = co_await resolver.async_resolve(host, port, kNoThrow);
  if (rec) co_return Error(rec.message());
  tcp::socket socket(ex);
  boost::system::error_code last = asio::error::host_not_found;
  for (const auto& entry : found) {
    boost::system::error_code ignored;
    socket.close(ignored);
    auto [ec] = co_await socket.async_connect(entry.endpoint(), kNoThrow);
    last = ec;
    if (!ec) break;
  }
  if (last) co_return Error(last.message());

  ExchangeCapture capture;
  capture.request_bytes({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  auto [wec, written] = co_await asio::async_write(socket, asio::buffer(bytes), kNoThrow);
  if (wec) co_return Error(wec.message());

  ReplayResult result;
  result.req_bytes = written;
  std::array<std::uint8_t, 16384> buffer;
  while (!capture.response_settled()) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), kNoThrow);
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
    if (is_framing(h.name)) continue;
    out += h.name + ": " + h.value + "\r\n";
  }
  const bool may_have_body =
      request.method != "GET" && request.method != "HEAD" && request.method != "DELETE" && request.method != "OPTIONS";
  if (!request.body.empty() || may_have_body) out += "Content-Length: " + std::to_string(request.body.size()) + "\r\n";
  out += "Connection: close\r\n\r\n";
  out += request.body;
  return out;
}

asio::awaitable<Result<ReplayResult>> send_replay(std::string local_target, std::string bytes, Signal stop) {
  auto raced = co_await (send_and_read(local_target, bytes) || platform::sleep_for(kReplayTimeout) || stop.wait());
  if (raced.index() == 1) co_return Error("Dịch vụ cục bộ không trả lời trong 30 giây");
  if (raced.index() == 2) co_return Error("Inspector đang dừng");
  co_return std::move(std::get<0>(raced));
}

}  // namespace orvantis::inspector
