// The rule: which proxy, if any, a host goes through.
#include "net/proxy.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>

#include <array>
#include <cstdlib>
#include <mutex>
#include <span>

#include "net/tls_client.hpp"
#include "platform/text.hpp"

namespace orvantis::net {
namespace {

namespace ip = boost::asio::ip;

bool in_network(const ip::address& address, const std::string& cidr) {
  boost::system::error_code ec;
  if (address.is_v4()) {
    const auto net = ip::make_network_v4(cidr, ec);
    return !ec && ip::make_network_v4(address.to_v4(), net.prefix_length()).canonical() == net.canonical();
  }
  const auto net = ip::make_network_v6(cidr, ec);
  return !ec && ip::make_network_v6(address.to_v6(), net.prefix_length()).canonical() == net.canonical();
}

}  // namespace

bool no_proxy_matches(std::string_view list, std::string_view host_in) {
  const std::string host = text::ascii_lower(host_in);
  boost::system::error_code ec;
  const auto address = ip::make_address(host, ec);
  // Saved now because ec is reused for every address entry below.
  const bool is_address = !ec;
  std::size_t start = 0;
  while (start <= list.size()) {
    const auto comma = list.find_first_of(", ", start);
    const std::string_view raw = list.substr(start, comma == std::string_view::npos ? comma : comma - start);
    // One past the end stops the loop after the last piece. In "a.example, .b.example" the comma
    // and the space each end a piece, and the empty one between them is skipped.
    start = comma == std::string_view::npos ? list.size() + 1 : comma + 1;
    std::string entry = text::ascii_lower(text::trim_space(raw));
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.front() == '[' && entry.back() == ']') entry = entry.substr(1, entry.size() - 2);
    // A numeric host is compared by value, so "::1" equals "0:0:0:0:0:0:0:1", and it never reaches
    // the suffix test meant for names.
    if (is_address) {
      if (entry.find('/') != std::string::npos) {
        if (in_network(address, entry)) return true;
        continue;
      }
      const auto other = ip::make_address(entry, ec);
      if (!ec && other == address) return true;
      continue;
    }
    if (entry.front() == '.') entry.erase(0, 1);
    if (entry.back() == '.') entry.pop_back();
    if (host == entry) return true;
    // The dot before the suffix keeps the match on a label boundary. With entry "b.example" (9
    // characters), "api.b.example" has '.' at index 13 - 9 - 1 = 3 and matches, while "ab.example"
    // has 'a' at index 0 and does not.
    if (host.size() > entry.size() && host.ends_with(entry) && host[host.size() - entry.size() - 1] == '.') return true;
  }
  return false;
}

std::optional<std::string> system_proxy_server(std::string_view server) {
  server = text::trim_space(server);
  // Without any '=' the value is one server for every protocol and is returned whole.
  if (server.find('=') == std::string_view::npos)
    return server.empty() ? std::nullopt : std::optional(std::string(server));
  std::size_t start = 0;
  while (start <= server.size()) {
    const auto semi = server.find(';', start);
    const std::string_view entry = server.substr(start, semi == std::string_view::npos ? semi : semi - start);
    start = semi == std::string_view::npos ? server.size() + 1 : semi + 1;
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    // Entries for other protocols are passed over: "http=h2:p2;https=h:p" gives "h:p", and
    // "http=h2:p2" alone gives nullopt, which from_system turns into a direct connection.
    if (text::equal_ignoring_case(text::trim_space(entry.substr(0, eq)), "https")) {
      const std::string_view value = text::trim_space(entry.substr(eq + 1));
      if (!value.empty()) return std::string(value);
    }
  }
  return std::nullopt;
}

namespace {

// A pattern of ProxyOverride: '*' matches any run of characters.
bool wildcard_matches(std::string_view pattern, std::string_view text) {
  if (pattern.empty()) return text.empty();
  if (pattern.front() == '*') {
    for (std::size_t i = 0; i <= text.size(); ++i)
      if (wildcard_matches(pattern.substr(1), text.substr(i))) return true;
    return false;
  }
  return !text.empty() && pattern.front() == text.front() && wildcard_matches(pattern.substr(1), text.substr(1));
}

}  // namespace

// Both sides are lowercased before the comparison because wildcard_matches compares characters
// exactly. A pattern must cover the whole host: "example" does not match "a.example".
bool system_bypass_matches(std::string_view bypass, std::string_view host_in) {
  const std::string host = text::ascii_lower(host_in);
  std::size_t start = 0;
  while (start <= bypass.size()) {
    const auto semi = bypass.find(';', start);
    const std::string_view raw = bypass.substr(start, semi == std::string_view::npos ? semi : semi - start);
    start = semi == std::string_view::npos ? bypass.size() + 1 : semi + 1;
    const std::string entry = text::ascii_lower(text::trim_space(raw));
    if (entry.empty()) continue;
    if (entry == "<local>") {
      // A plain name such as "intranet" is local. The colon test keeps IPv6 addresses out, since
      // "::1" has no dot either.
      if (host.find('.') == std::string::npos && host.find(':') == std::string::npos) return true;
      continue;
    }
    if (wildcard_matches(entry, host)) return true;
  }
  return false;
}

Expected<ProxySetting, std::string> parse_proxy_setting(std::string_view text) {
  ProxySetting setting;
  // Tested before the URL parser, which accepts a value without a scheme and could take the word
  // for a host name.
  if (text::equal_ignoring_case(text::trim_space(text), "none")) {
    setting.kind = ProxySetting::Kind::None;
    return setting;
  }
  auto url = parse_proxy_url(text);
  if (!url) return url.error();
  setting.kind = ProxySetting::Kind::Given;
  setting.given = std::move(*url);
  return setting;
}

namespace {

using Choice = Expected<std::optional<ProxyUrl>, std::string>;

// A direct connection is a success holding an empty optional, which callers must tell apart from
// an error.
Choice direct() { return Choice(std::optional<ProxyUrl>()); }
Choice through(ProxyUrl url) { return Choice(std::optional<ProxyUrl>(std::move(url))); }

bool exempt(const EnvLookup& env, std::string_view host) {
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    // The first variable with a non-empty value decides alone: once no_proxy is set, NO_PROXY is
    // not read, even if the list does not match.
    if (auto value = env(name); value && !value->empty()) return no_proxy_matches(*value, host);
  }
  return false;
}

Choice from_system(const platform::SystemProxy& system, std::string_view host) {
  if (!system.enabled) return direct();
  auto server = system_proxy_server(system.server);
  // The bypass list is checked before the server is parsed, so an exempt host still connects when
  // the server value is malformed.
  if (!server || system_bypass_matches(system.bypass, host)) return direct();
  auto url = parse_proxy_url(*server);
  if (!url) return url.error();
  return through(std::move(*url));
}

}  // namespace

Choice choose_proxy(const ProxySources& sources, std::string_view host, bool plain_http) {
  const auto& setting = sources.setting;
  if (setting.kind == ProxySetting::Kind::None) return direct();
  if (exempt(sources.env, host)) return direct();
  if (setting.kind == ProxySetting::Kind::Given) return through(setting.given);
  static constexpr std::array<const char*, 4> kForTls{"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
  static constexpr std::array<const char*, 3> kForHttp{"http_proxy", "all_proxy", "ALL_PROXY"};
  const std::span<const char* const> names = plain_http ? std::span<const char* const>(kForHttp) : kForTls;
  for (const char* name : names) {
    auto value = sources.env(name);
    if (!value || value->empty()) continue;
    auto url = parse_proxy_url(*value);
    if (!url) return url.error() + " (" + name + ")";
    return through(std::move(*url));
  }
  if (sources.system) return from_system(*sources.system, host);
  return direct();
}

namespace {
// Set by the command's task, read by transfers on worker threads too.
std::mutex setting_mutex;
// Returns a reference to the shared object, so callers must hold setting_mutex for as long as they
// use it.
ProxySetting& process_setting() {
  static ProxySetting setting;
  return setting;
}
}  // namespace

void set_process_proxy_setting(ProxySetting setting) {
  const std::lock_guard lock(setting_mutex);
  process_setting() = std::move(setting);
}

// Returns a copy made under the lock, so the caller can go on reading it while another thread
// replaces the setting.
ProxySetting process_proxy_setting() {
  const std::lock_guard lock(setting_mutex);
  return process_setting();
}

Choice proxy_for_host(std::string_view host, bool plain_http) {
  const ProxySetting setting = process_proxy_setting();
  ProxySources sources{setting,
                       [](const char* name) -> std::optional<std::string> {
                         const char* value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): read only
                         if (value == nullptr) return std::nullopt;
                         return std::string(value);
                       },
                       std::nullopt};
  // The system's settings count only when no variable names a proxy.
  if (setting.kind == ProxySetting::Kind::Environment) sources.system = platform::read_system_proxy();
  return choose_proxy(sources, host, plain_http);
}

std::string host_of_url(std::string_view url) {
  if (const auto sep = url.find("://"); sep != std::string_view::npos) url = url.substr(sep + 3);
  url = url.substr(0, url.find_first_of("/?#"));
  if (const auto at = url.rfind('@'); at != std::string_view::npos) url = url.substr(at + 1);
  return host_of_edge_addr(url);
}

Result<std::string> curl_proxy_for_url(std::string_view url) {
  const bool plain_http = text::equal_ignoring_case(url.substr(0, 7), "http://");
  auto chosen = proxy_for_host(host_of_url(url), plain_http);
  if (!chosen) return Error(chosen.error());
  if (!*chosen) return std::string();
  return (*chosen)->curl_url();
}

}  // namespace orvantis::net
