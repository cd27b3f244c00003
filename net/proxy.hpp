#pragma once
// Outbound proxies for every connection the program makes (the Edge, the
// Control Plane, update downloads): which proxy a host goes through, by one
// rule, and dialing a host through it (HTTP CONNECT, SOCKS5).
//
// The rule: `--proxy` (or ORVANTIS_PROXY, or the project file's `proxy`) when
// given, "none" turning proxies off; else https_proxy, HTTPS_PROXY, all_proxy,
// ALL_PROXY, in curl's order (http_proxy, all_proxy, ALL_PROXY for an http://
// URL, as curl: HTTP_PROXY is not read, a request's "Proxy:" header could
// set it under CGI); else the system's settings (Windows). no_proxy (or
// NO_PROXY) exempts hosts whatever chose the proxy.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/byte_stream.hpp"
#include "platform/clock.hpp"
#include "platform/error.hpp"
#include "platform/expected.hpp"
#include "platform/system_proxy.hpp"

namespace boost::asio::ssl {
class context;
}

namespace orvantis::net {

struct TlsFacts;

struct ProxyUrl {
  enum class Scheme { Http, Https, Socks5, Socks5h } scheme = Scheme::Http;
  std::string host;  // without brackets
  std::uint16_t port = 0;
  std::optional<std::string> user;  // percent-decoded
  std::optional<std::string> password;

  // scheme://host:port: what logs and errors show (never the credentials).
  std::string display() const;
  // The same with the credentials percent-encoded again, for libcurl.
  std::string curl_url() const;
  bool operator==(const ProxyUrl&) const = default;
};

// "scheme://[user[:password]@]host[:port][/]"; no scheme means http (as curl).
// The error names the value without its credentials.
Expected<ProxyUrl, std::string> parse_proxy_url(std::string_view text);

// Whether a no_proxy list ("a.example,.b.example,10.0.0.0/8,::1,*") exempts `host`.
bool no_proxy_matches(std::string_view list, std::string_view host);

// The proxy of the Windows settings for HTTPS ("host:port", or the "https="
// entry of "https=h:p;http=h2:p2"), and whether their bypass list exempts `host`.
std::optional<std::string> system_proxy_server(std::string_view server);
bool system_bypass_matches(std::string_view bypass, std::string_view host);

// What the command line chose.
struct ProxySetting {
  enum class Kind { Environment, None, Given } kind = Kind::Environment;
  ProxyUrl given;
};
// Parses a `--proxy` value: "none" or a proxy URL.
Expected<ProxySetting, std::string> parse_proxy_setting(std::string_view text);

using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
struct ProxySources {
  ProxySetting setting;
  EnvLookup env;
  std::optional<platform::SystemProxy> system;
};
// The proxy for `host` by the rule, or nullopt for a direct connection;
// `plain_http` for an http:// URL. The error: a variable or system setting
// that does not parse.
Expected<std::optional<ProxyUrl>, std::string> choose_proxy(const ProxySources& sources, std::string_view host,
                                                            bool plain_http = false);

// The process's setting, put in place by the command line before any
// connection; the default reads the environment.
void set_process_proxy_setting(ProxySetting setting);
ProxySetting process_proxy_setting();
// choose_proxy with the process's setting, environment and system settings.
Expected<std::optional<ProxyUrl>, std::string> proxy_for_host(std::string_view host, bool plain_http = false);
// The host of an http(s) URL.
std::string host_of_url(std::string_view url);
// CURLOPT_PROXY for a transfer to `url`: the chosen proxy, or "" (none).
// The caller sets CURLOPT_NOPROXY "" too, so libcurl reads no variable itself.
Result<std::string> curl_proxy_for_url(std::string_view url);

// The bytes of a CONNECT request, and the status of a reply head.
std::string connect_request(const ProxyUrl& proxy, std::string_view host, std::uint16_t port);
struct ConnectReply {
  int status = 0;
  std::string reason;
};
std::optional<ConnectReply> parse_connect_reply(std::string_view head);

// A TCP connection to host:port through `proxy` (http:// or socks5[h]://),
// ready for the Edge's TLS, within `deadline`. Errors name the proxy by
// display() and say what it answered.
boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>> dial_via_proxy(const ProxyUrl& proxy, std::string host,
                                                                            std::uint16_t port,
                                                                            platform::Clock::TimePoint deadline);

// The Edge's TLS byte stream through an https:// proxy: TLS to the proxy
// (checked against our roots), CONNECT inside it, then TLS to the Edge as
// tls_connect does. `on_connected` sees the TCP socket to the proxy first;
// `facts`, when given, receives what the Edge's handshake showed.
boost::asio::awaitable<Result<std::unique_ptr<ByteStream>>> tls_connect_via_https_proxy(
    const ProxyUrl& proxy, boost::asio::ssl::context& edge_tls, std::string edge_addr, bool insecure_dev_tls,
    platform::Clock::TimePoint deadline, std::function<void(boost::asio::ip::tcp::socket&)> on_connected,
    TlsFacts* facts = nullptr);

}  // namespace orvantis::net
