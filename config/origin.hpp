#pragma once
// What a tunnel says about its local service beyond "host:port": the kind of
// origin (plain TCP, HTTPS, a Unix socket, a folder served by the client) and
// the edits an HTTP tunnel makes on its way to and from it. Empty options
// leave the bytes to and from the origin exactly as they are.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/access.hpp"
#include "config/oidc.hpp"
#include "net/origin_address.hpp"
#include "platform/error.hpp"
#include "proto/control.hpp"

namespace orvantis::config {

using net::OriginAddress;
using net::OriginKind;

struct HeaderLine {
  std::string name;
  std::string value;
  bool operator==(const HeaderLine&) const = default;
};

using net::ProxyProtocol;

struct OriginOptions {
  // "rewrite" (the origin's own host:port) or the value to send; none keeps the visitor's.
  std::optional<std::string> host_header;
  net::OriginTls tls;  // an HTTPS origin's certificate check
  std::vector<HeaderLine> request_header_add;
  std::vector<std::string> request_header_remove;
  std::vector<HeaderLine> response_header_add;
  std::vector<std::string> response_header_remove;
  bool forwarded_headers = false;  // X-Forwarded-For/-Proto/-Host and Forwarded
  ProxyProtocol proxy_protocol = ProxyProtocol::None;
  bool file_listing = false;  // folders: list a folder without index.html
  AccessRules access;         // who may use the tunnel
  OidcOptions oidc;           // sign-in in front of the tunnel
  bool operator==(const OriginOptions&) const = default;

  // Whether requests must be read as HTTP on their way to the origin.
  bool edits_requests() const {
    return host_header || !request_header_add.empty() || !request_header_remove.empty() || forwarded_headers;
  }
  bool edits_responses() const { return !response_header_add.empty() || !response_header_remove.empty(); }
  // Whether an HTTP tunnel reads each head: to edit it or to judge it
  // (passwords, rates, a sign-in).
  bool reads_heads() const { return edits_requests() || edits_responses() || access.reads_requests() || oidc.active(); }
};

// One tunnel's local service: where it is and how to speak to it.
struct Origin {
  OriginAddress address;
  OriginOptions options;
  bool operator==(const Origin&) const = default;
};

// A local target with a scheme: "http://host:port", "https://host:port",
// "unix:/path" (or "unix:///path"), "file:///path" or "file:path", or a
// folder path ("./public", "/srv/www", "public/"). Nothing when `text` has
// none of these forms (a plain "host:port" or a port, read as before).
// Relative paths are taken from `base`.
std::optional<Result<OriginAddress>> parse_origin_target(std::string_view text, const std::filesystem::path& base);

// The text sent to the Edge as `local_target` and shown in the banner:
// "host:port" (IPv6 in brackets), "https://host:port", "unix:/path", "file:///path".
std::string origin_target_text(const OriginAddress& address);

// "Name: value" as given to --request-header-add and the like.
Result<HeaderLine> parse_header_line(std::string_view text);
// A header name as given to --request-header-remove (an HTTP token).
Result<std::string> parse_header_name(std::string_view text);
// "v1" or "v2".
Result<ProxyProtocol> parse_proxy_protocol(std::string_view text);
// A Host value for --host-header: "rewrite" (in any case) or a name, with no
// white space or control character.
Result<std::string> parse_host_header(std::string_view text);
// The name an HTTPS origin's certificate is checked for (--origin-server-name).
Result<std::string> parse_server_name(std::string_view text);
// A file path such as --origin-ca's (not empty); a relative one is taken from `base`.
Result<std::filesystem::path> parse_file_path(std::string_view text, const std::filesystem::path& base);

// Options that do not fit the tunnel's protocol or origin: an error naming
// the first (HTTP edits on a TCP tunnel, a folder on a TCP tunnel, anything
// but address rules on a UDP tunnel, TLS settings without an HTTPS origin).
Status check_origin(proto::TunnelProtocol protocol, const Origin& origin);

// The key of a tunnel's origin in a map of origins: its local target, with
// "udp " before it for UDP (a TCP and a UDP tunnel often share a port, as
// DNS does, each with its own rules).
std::string origin_key(proto::TunnelProtocol protocol, const std::string& local_target);

}  // namespace orvantis::config
