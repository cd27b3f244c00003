#include "client/http2_pass.hpp"

#include <array>
#include <mutex>
#include <set>

#include "client/session_log.hpp"
#include "net/http_head.hpp"

namespace orvantis::client {
namespace {

constexpr std::size_t kWarnedTunnels = 1024;  // a table bound; past it, it starts again

}  // namespace

boost::asio::awaitable<bool> opens_with_http2(mux::Stream& stream) {
  std::array<std::uint8_t, net::kHttp2Preface.size()> first{};
  std::size_t seen = 0;
  for (;;) {
    auto got = co_await stream.peek(first, seen);
    if (!got || *got <= seen) co_return false;  // reset, or finished first
    seen = *got;
    const net::Preface preface = net::http2_preface(std::span(first).first(seen));
    if (preface != net::Preface::Maybe) co_return preface == net::Preface::Yes;
  }
}

std::string head_option_names(const config::OriginOptions& options) {
  std::string names;
  auto add = [&](bool used, const char* name) {
    if (!used) return;
    if (!names.empty()) names += ", ";
    names += name;
  };
  add(options.host_header.has_value(), "--host-header");
  add(!options.request_header_add.empty(), "--request-header-add");
  add(!options.request_header_remove.empty(), "--request-header-remove");
  add(!options.response_header_add.empty(), "--response-header-add");
  add(!options.response_header_remove.empty(), "--response-header-remove");
  add(options.forwarded_headers, "--forwarded-headers");
  return names;
}

void warn_http2_skips(const std::string& tunnel_id, const config::OriginOptions& options) {
  static std::mutex mutex;
  static std::set<std::string> warned;
  {
    std::lock_guard lock(mutex);
    if (warned.size() >= kWarnedTunnels) warned.clear();
    if (!warned.insert(tunnel_id).second) return;
  }
  session_log().warn("kết nối HTTP/2 được chuyển nguyên vẹn, bỏ qua các tùy chọn phần đầu HTTP",
                     {{"tunnel_id", tunnel_id}, {"options", head_option_names(options)}});
}

}  // namespace orvantis::client
