/*
 * Reads the text that describes a tunnel's local service and decides whether its options fit the
 * tunnel. parse_origin_target picks the form by prefix and hands the remainder to parse_url_target
 * or parse_path_target; origin_target_text writes the resulting address back in one normal form,
 * which origin_key then turns into a map key. The other parsers each check one option value and
 * know nothing of the protocol. Combinations are left to check_origin, which needs the complete
 * Origin.
 */
#include "config/origin.hpp"

#include <algorithm>
#include <cctype>

#include "platform/path_text.hpp"
#include "platform/text.hpp"

namespace orvantis::config {
namespace {

namespace fs = std::filesystem;

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text::equal_ignoring_case(text.substr(0, prefix.size()), prefix);
}

Error bad_target(std::string_view text) {
  return Error("mục tiêu cục bộ không hợp lệ '" + std::string(text) +
               "' (ví dụ: 3000, https://localhost:8443, unix:/run/app.sock, ./public)");
}

// "host:port", "[v6]:port" or "host" after "http://" or "https://"; a "/" may follow.
Result<OriginAddress> parse_url_target(std::string_view whole, std::string_view rest, OriginKind kind) {
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  if (rest.empty() || rest.find_first_of("/?#@ \t") != std::string_view::npos) return bad_target(whole);
  OriginAddress address;
  address.kind = kind;
  const bool bracketed = rest.front() == '[';
  const std::size_t close = bracketed ? rest.find(']') : std::string_view::npos;
  if (bracketed && close == std::string_view::npos) return bad_target(whole);
  // In the bracketed form the search starts at "]", since the colons before it belong to the IPv6
  // address. For "[::1]:8080" close is 4 and colon is 5.
  const std::size_t colon = rest.find(':', bracketed ? close : 0);
  const std::string_view host = bracketed ? rest.substr(1, close - 1) : rest.substr(0, colon);
  // After "]" there may be a colon at once or nothing at all: "[::1]" passes because close + 1
  // equals the size, while "[::1]x:80" fails both tests.
  if (host.empty() || (bracketed && colon != close + 1 && close + 1 != rest.size())) return bad_target(whole);
  address.host = std::string(host);
  if (colon == std::string_view::npos) {
    address.port = kind == OriginKind::Tls ? "443" : "80";
    return address;
  }
  // An unbracketed host ends at its first colon, so "a:1:2" leaves "1:2" here, which is no decimal
  // port.
  const auto port = text::parse_decimal_u16(rest.substr(colon + 1));
  if (!port || *port == 0) return bad_target(whole);
  address.port = std::to_string(*port);
  return address;
}

Result<OriginAddress> parse_path_target(std::string_view whole, std::string_view path, OriginKind kind,
                                        const fs::path& base) {
  // A NUL byte would end the path early wherever it is passed on as a C string.
  if (path.empty() || path.find('\0') != std::string_view::npos) return bad_target(whole);
  fs::path p = platform::path_from_utf8(std::string(path));
  if (p.is_relative()) p = base / p;
  OriginAddress address;
  address.kind = kind;
  // Normalising comes before the trailing slash is dropped, so "./public/" under base /srv is
  // first "/srv/public/" and then "/srv/public". The root "/" has no file name either, but it has
  // no relative part and is therefore kept.
  p = p.lexically_normal();
  // "public/" and "./public" name one folder, and give one local target text.
  if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
  address.path = p;
  return address;
}

// `text` must not be empty, as back() is read at the end; parse_origin_target returns before this
// for empty text. A bare "public" is not taken for a folder, while "public/" is.
bool looks_like_folder(std::string_view text) {
  if (text == "." || text == "..") return true;
  for (std::string_view prefix : {"/", "./", "../", ".\\", "..\\", "\\"})
    if (starts_with(text, prefix)) return true;
  const bool drive = text.size() >= 3 && std::isalpha(static_cast<unsigned char>(text[0])) && text[1] == ':' &&
                     (text[2] == '\\' || text[2] == '/');
  return drive || text.back() == '/' || text.back() == '\\';
}

bool is_token_char(char c) {
  // isalnum is undefined for negative values, which a signed char gives for bytes of 0x80 and
  // above.
  const auto u = static_cast<unsigned char>(c);
  return std::isalnum(u) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// A name as one header value or TLS name: printable, no white space.
bool is_plain_name(std::string_view text) {
  return !text.empty() && std::none_of(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7f;
  });
}

std::string host_for_url(const std::string& host) { return text::bracket_ipv6(host); }

}  // namespace

// Three outcomes: nothing means no known form, so the caller may try "host:port"; an error means
// the form was recognised but its content is bad; otherwise the address. Prefixes match in any
// letter case.
std::optional<Result<OriginAddress>> parse_origin_target(std::string_view text, const fs::path& base) {
  const std::string_view t = text::trim_space(text);
  if (t.empty()) return std::nullopt;
  if (starts_with(t, "https://")) return parse_url_target(text, t.substr(8), OriginKind::Tls);
  if (starts_with(t, "http://")) return parse_url_target(text, t.substr(7), OriginKind::Tcp);
  if (starts_with(t, "unix://")) return parse_path_target(text, t.substr(7), OriginKind::Unix, base);
  if (starts_with(t, "unix:")) return parse_path_target(text, t.substr(5), OriginKind::Unix, base);
  if (starts_with(t, "file://")) return parse_path_target(text, t.substr(7), OriginKind::Folder, base);
  if (starts_with(t, "file:")) return parse_path_target(text, t.substr(5), OriginKind::Folder, base);
  if (looks_like_folder(t)) return parse_path_target(text, t, OriginKind::Folder, base);
  return std::nullopt;
}

std::string origin_target_text(const OriginAddress& address) {
  switch (address.kind) {
    case OriginKind::Tcp: return host_for_url(address.host) + ":" + address.port;
    case OriginKind::Tls: return "https://" + host_for_url(address.host) + ":" + address.port;
    case OriginKind::Unix: return "unix:" + platform::path_to_utf8(address.path);
    case OriginKind::Folder: {
      std::string path = platform::path_to_utf8(address.path);
      std::replace(path.begin(), path.end(), '\\', '/');
      return "file://" + (path.starts_with('/') ? "" : std::string("/")) + path;
    }
  }
  return {};
}

Result<std::string> parse_header_name(std::string_view text) {
  const std::string_view name = text::trim_ascii(text);
  if (name.empty() || !std::all_of(name.begin(), name.end(), is_token_char))
    return Error("tên tiêu đề HTTP không hợp lệ '" + text::printable(text) + "'");
  return std::string(name);
}

Result<HeaderLine> parse_header_line(std::string_view text) {
  // Only the first colon divides, so "X-Link: a:b" has the value "a:b". An empty value is
  // accepted.
  const std::size_t colon = text.find(':');
  auto bad = [&] {
    return Error("tiêu đề HTTP không hợp lệ '" + text::printable(text) + "' (yêu cầu dạng 'Tên: giá trị')");
  };
  if (colon == std::string_view::npos) return bad();
  auto name = parse_header_name(text.substr(0, colon));
  // The name's own error is replaced by bad(), so the message quotes the whole line and shows the
  // form wanted.
  if (!name) return bad();
  const std::string_view value = text::trim_ascii(text.substr(colon + 1));
  // A line break in a value would start a header (or a request) of its own.
  const bool controls = std::any_of(value.begin(), value.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    // A tab inside the value is allowed; the unsigned cast lets bytes of 0x80 and above through.
    return (u < 0x20 && c != '\t') || u == 0x7f;
  });
  if (controls) return bad();
  return HeaderLine{*name, std::string(value)};
}

Result<ProxyProtocol> parse_proxy_protocol(std::string_view text) {
  const std::string value = text::ascii_lower(text::trim_space(text));
  if (value == "v1" || value == "1") return ProxyProtocol::V1;
  if (value == "v2" || value == "2") return ProxyProtocol::V2;
  return Error("PROXY protocol phải là v1 hoặc v2 (nhận được '" + text::printable(text) + "')");
}

Result<std::string> parse_host_header(std::string_view text) {
  const std::string_view value = text::trim_ascii(text);
  // Any spelling of the keyword is stored as lower-case "rewrite", so later code can compare it
  // exactly.
  if (text::equal_ignoring_case(value, "rewrite")) return std::string("rewrite");
  if (!is_plain_name(value))
    return Error("giá trị Host không hợp lệ '" + text::printable(text) +
                 "' (dùng rewrite hoặc tên máy, VD: app.local)");
  return std::string(value);
}

Result<std::string> parse_server_name(std::string_view text) {
  const std::string_view value = text::trim_ascii(text);
  if (!is_plain_name(value)) return Error("tên máy chủ TLS không hợp lệ '" + text::printable(text) + "'");
  return std::string(value);
}

Result<fs::path> parse_file_path(std::string_view text, const fs::path& base) {
  // Trimming serves only the test for emptiness; the path itself keeps its spaces.
  if (text::trim_space(text).empty()) return Error("đường dẫn tệp trống");
  fs::path path = platform::path_from_utf8(std::string(text));
  if (path.is_relative()) path = base / path;
  return path.lexically_normal();
}

// The first misfit found is returned, so the order of the tests decides which message the user
// sees. UDP is settled in its own block and returns early; TCP drops out of the HTTP-only cases
// and then shares the remaining tests with HTTP.
Status check_origin(proto::TunnelProtocol protocol, const Origin& origin) {
  const OriginOptions& o = origin.options;
  const OriginKind kind = origin.address.kind;
  auto only = [](const char* what, const char* where) {
    return Error(std::string("tùy chọn ") + what + " chỉ dùng cho " + where);
  };
  if (protocol != proto::TunnelProtocol::Http && o.access.reads_requests())
    return only("--basic-auth/--rate-limit", "tunnel HTTP");
  if (protocol == proto::TunnelProtocol::Udp) {
    if (kind != OriginKind::Tcp) return only("unix:/https:/thư mục", "tunnel HTTP hoặc TCP");
    // A datagram has no connection to count; its sender's address can be judged.
    if (o.access.max_conns_per_ip) return only("--max-conns-per-ip", "tunnel HTTP hoặc TCP");
    // The access rules are cleared in a copy and the rest compared with the defaults. A field
    // added to OriginOptions is thus refused for UDP by itself, unless it is allowed here.
    OriginOptions others = o;
    others.access = {};
    if (others != OriginOptions{}) return only("của dịch vụ cục bộ", "tunnel HTTP hoặc TCP");
    return Status{};
  }
  if (protocol == proto::TunnelProtocol::Tcp) {
    if (kind == OriginKind::Folder) return only("thư mục tĩnh", "tunnel HTTP");
    if (kind == OriginKind::Tls) return only("https://", "tunnel HTTP");
    if (o.edits_requests() || o.edits_responses()) return only("sửa tiêu đề HTTP", "tunnel HTTP");
    if (o.file_listing) return only("--file-listing", "tunnel HTTP");
  }
  // This runs even when no issuer is set, to catch other sign-in keys given without one.
  if (auto oidc = check_oidc(o.oidc); !oidc) return oidc.error();
  if (o.oidc.active() && protocol != proto::TunnelProtocol::Http) return only("--oidc-*", "tunnel HTTP");
  if (o.oidc.active() && kind == OriginKind::Folder)
    return only("--oidc-*", "dịch vụ cục bộ, không dùng với thư mục tĩnh");
  // Two sign-ins on one tunnel: the browser would ask twice and the service learn two names.
  if (o.oidc.active() && !o.access.basic_auth.empty())
    return Error("--basic-auth và --oidc-* không dùng cùng nhau trên một tunnel: hãy chọn một cách đăng nhập");
  const bool tls_settings = o.tls != net::OriginTls{};
  if (tls_settings && kind != OriginKind::Tls)
    return only("--origin-ca/--origin-server-name/--origin-insecure", "https://");
  if (o.file_listing && kind != OriginKind::Folder) return only("--file-listing", "thư mục tĩnh");
  // A folder has no service behind it to receive edited requests or a PROXY header. Response edits
  // are not refused, so they may be used with a folder.
  if (kind == OriginKind::Folder && (o.edits_requests() || o.proxy_protocol != ProxyProtocol::None))
    return only("sửa tiêu đề yêu cầu/--proxy-protocol", "dịch vụ cục bộ, không dùng với thư mục tĩnh");
  return Status{};
}

std::string origin_key(proto::TunnelProtocol protocol, const std::string& local_target) {
  return protocol == proto::TunnelProtocol::Udp ? "udp " + local_target : local_target;
}

}  // namespace orvantis::config
