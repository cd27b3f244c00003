// Proxy URLs: parsing, percent-decoding the credentials, and the forms shown
// (never with the password) and given to libcurl.
#include <cctype>

#include "net/proxy.hpp"
#include "net/tls_client.hpp"
#include "platform/text.hpp"

namespace orvantis::net {
namespace {

std::string_view scheme_name(ProxyUrl::Scheme scheme) {
  switch (scheme) {
    case ProxyUrl::Scheme::Http: return "http";
    case ProxyUrl::Scheme::Https: return "https";
    case ProxyUrl::Scheme::Socks5: return "socks5";
    // With libcurl, socks5h leaves the target's host name for the proxy to resolve, while plain
    // socks5 resolves it on this machine, so the two must stay distinct.
    case ProxyUrl::Scheme::Socks5h: return "socks5h";
  }
  return "http";
}

std::optional<ProxyUrl::Scheme> scheme_of(std::string_view name) {
  const std::string lower = text::ascii_lower(name);
  if (lower == "http") return ProxyUrl::Scheme::Http;
  if (lower == "https") return ProxyUrl::Scheme::Https;
  if (lower == "socks5") return ProxyUrl::Scheme::Socks5;
  if (lower == "socks5h") return ProxyUrl::Scheme::Socks5h;
  return std::nullopt;
}

// Used when the URL names no port. Plain http gets 1080 just like the SOCKS schemes, which agrees
// with libcurl's own default for proxies.
std::uint16_t default_port(ProxyUrl::Scheme scheme) { return scheme == ProxyUrl::Scheme::Https ? 443 : 1080; }

std::string percent_encode(std::string_view in) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: a negative char would be undefined for isalnum and would give a
  // negative index into kHex.
  for (unsigned char c : in) {
    const bool plain = std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// host[:port] or [v6][:port] into the URL's fields.
bool take_host_port(std::string_view part, ProxyUrl& url) {
  std::string_view port_text;
  if (!part.empty() && part.front() == '[') {
    const auto close = part.find(']');
    if (close == std::string_view::npos) return false;
    // With "[::1]:8080", close is 4, so the host is "::1" and the rest is ":8080".
    url.host = std::string(part.substr(1, close - 1));
    const std::string_view rest = part.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return false;
    if (!rest.empty()) port_text = rest.substr(1);
    if (!is_ip_address(url.host)) return false;
  } else {
    // The first colon ends the host, so an IPv6 address without brackets is not accepted here:
    // "::1" leaves an empty host, which is refused below.
    const auto colon = part.find(':');
    url.host = std::string(part.substr(0, colon));
    if (colon != std::string_view::npos) port_text = part.substr(colon + 1);
    if (url.host.find_first_of("@/?#[] ") != std::string::npos) return false;
  }
  if (url.host.empty()) return false;
  // Depends on url.scheme, so the caller has to settle the scheme first. The default also stands
  // for an empty port, as in "host:".
  url.port = default_port(url.scheme);
  if (port_text.empty()) return true;
  const auto port = text::parse_decimal_u16(port_text);
  if (!port || *port == 0) return false;
  url.port = *port;
  return true;
}

bool take_credentials(std::string_view userinfo, ProxyUrl& url) {
  const auto colon = userinfo.find(':');
  auto user = text::percent_decode(userinfo.substr(0, colon));
  if (!user) return false;
  url.user = std::move(*user);
  if (colon == std::string_view::npos) return true;
  auto password = text::percent_decode(userinfo.substr(colon + 1));
  if (!password) return false;
  url.password = std::move(*password);
  return true;
}

// The value as an error shows it: credentials replaced by "***".
std::string shown(std::string_view text) {
  const auto at = text.rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  const auto start = text.find("://");
  const std::size_t from = start == std::string_view::npos ? 0 : start + 3;
  if (at < from) return std::string(text);
  std::string out(text.substr(0, from));
  out += "***";
  out += text.substr(at);
  return out;
}

}  // namespace

std::string ProxyUrl::display() const {
  std::string out(scheme_name(scheme));
  out += "://";
  out += text::bracket_ipv6(host);
  out += ':';
  out += std::to_string(port);
  return out;
}

std::string ProxyUrl::curl_url() const {
  std::string out(scheme_name(scheme));
  out += "://";
  if (user) {
    out += percent_encode(*user);
    if (password) out += ':' + percent_encode(*password);
    out += '@';
  }
  out += text::bracket_ipv6(host);
  out += ':';
  out += std::to_string(port);
  return out;
}

Expected<ProxyUrl, std::string> parse_proxy_url(std::string_view text_in) {
  const std::string_view text = text::trim_space(text_in);
  // Built before any parsing, so every failure below can return it with the same masking.
  const std::string bad = "địa chỉ proxy không hợp lệ '" + shown(text) + "'";
  ProxyUrl url;
  std::string_view rest = text;
  if (const auto sep = rest.find("://"); sep != std::string_view::npos) {
    const auto scheme = scheme_of(rest.substr(0, sep));
    if (!scheme) return bad + " (chỉ hỗ trợ http, https, socks5, socks5h)";
    url.scheme = *scheme;
    rest = rest.substr(sep + 3);
  }
  // This runs before the credentials are split off, so a '/' in a password has to be written as
  // %2F. One closing slash is dropped; any longer path is refused.
  if (const auto slash = rest.find('/'); slash != std::string_view::npos) {
    if (rest.substr(slash) != "/") return bad;
    rest = rest.substr(0, slash);
  }
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) {
    if (!take_credentials(rest.substr(0, at), url)) return bad;
    rest = rest.substr(at + 1);
  }
  if (!take_host_port(rest, url)) return bad;
  return url;
}

}  // namespace orvantis::net
