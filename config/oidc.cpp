/*
 * Turns OpenID Connect settings, as typed, into checked text, and judges sign-in addresses against
 * the stored patterns. Each parser returns a cleaned value or an error that quotes the input
 * through text::printable. parse_email_pattern and email_allowed rely on each other: patterns are
 * lower-cased once when parsed, and only the address is lower-cased when matched. check_oidc
 * judges the options as a group, so it belongs after the single values have been read.
 */
#include "config/oidc.hpp"

#include <algorithm>

#include "platform/text.hpp"

namespace orvantis::config {
namespace {

// False for empty text, so callers need no separate test. A byte of 0x80 or more fails whether
// char is signed (negative) or unsigned (above 0x7F).
bool is_visible_ascii(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c > 0x20 && c < 0x7F; });
}

bool is_loopback_host(std::string_view host) {
  return host == "localhost" || host == "[::1]" || host.starts_with("127.");
}

// The host of "scheme://host[:port][/path]".
std::string_view host_of(std::string_view rest) {
  rest = rest.substr(0, rest.find('/'));
  // The brackets stay on, as is_loopback_host expects: "[::1]:8080" gives "[::1]". With no "]",
  // npos + 1 wraps to 0 and the host comes out empty, which parse_oidc_issuer refuses.
  if (rest.starts_with("[")) return rest.substr(0, rest.find(']') + 1);
  return rest.substr(0, rest.find(':'));
}

}  // namespace

Result<std::string> parse_oidc_issuer(std::string_view text) {
  const std::string_view value = text::trim_ascii(text);
  auto bad = [&](const char* why) {
    return Error("địa chỉ nhà cung cấp OIDC không hợp lệ '" + text::printable(value) + "': " + why);
  };
  if (!is_visible_ascii(value)) return bad("cần một URL");
  // With "@" refused, no user name can stand where host_of looks for the host.
  if (value.find_first_of("?#@") != std::string_view::npos) return bad("không được có truy vấn, # hoặc @");
  const bool https = value.starts_with("https://");
  if (!https && !value.starts_with("http://")) return bad("cần https://");
  const std::string_view host = host_of(value.substr(https ? 8 : 7));
  if (host.empty()) return bad("thiếu tên máy");
  if (!https && !is_loopback_host(host)) return bad("cần https:// (http:// chỉ cho máy này)");
  return std::string(value);
}

Result<std::string> parse_oidc_client_id(std::string_view text) {
  const std::string_view value = text::trim_ascii(text);
  if (!is_visible_ascii(value) || value.size() > 512)
    return Error("client id OIDC không hợp lệ '" + text::printable(value) + "'");
  return std::string(value);
}

Result<std::string> parse_email_pattern(std::string_view text) {
  const std::string value = text::ascii_lower(text::trim_ascii(text));
  const auto at = value.find('@');
  const bool ok = is_visible_ascii(value) && at != std::string::npos && at > 0 && at + 1 < value.size() &&
                  value.find('@', at + 1) == std::string::npos && value.find('*', 1) == std::string::npos &&
                  (value[0] != '*' || at == 1);
  if (!ok)
    return Error("mẫu email không hợp lệ '" + text::printable(text) + "' (dạng ten@example.vn hoặc *@example.vn)");
  return value;
}

Result<std::string> parse_oidc_scopes(std::string_view text) {
  std::string out;
  bool openid = false;
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto space = rest.find_first_of(" \t,");
    const std::string_view scope = rest.substr(0, space);
    rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
    // Two separators in a row give an empty piece: "openid,,email" becomes "openid email".
    if (scope.empty()) continue;
    if (!is_visible_ascii(scope) || scope.find_first_of("\"\\") != std::string_view::npos)
      return Error("scope OIDC không hợp lệ '" + text::printable(scope) + "'");
    openid |= scope == "openid";
    if (!out.empty()) out.push_back(' ');
    out.append(scope);
  }
  if (!openid) return Error("--oidc-scopes phải có openid");
  return out;
}

bool email_allowed(const std::vector<std::string>& patterns, std::string_view email) {
  if (patterns.empty()) return true;
  const std::string address = text::ascii_lower(email);
  const auto at = address.rfind('@');
  if (at == std::string::npos) return false;
  return std::any_of(patterns.begin(), patterns.end(), [&](const std::string& pattern) {
    if (pattern.starts_with("*@")) return address.substr(at + 1) == pattern.substr(2);
    return address == pattern;
  });
}

Status check_oidc(const OidcOptions& oidc) {
  if (!oidc.active()) {
    const bool other = !oidc.client_id.empty() || oidc.client_secret_file || !oidc.allow_email.empty() || oidc.scopes;
    if (other) return Error("các tùy chọn --oidc-* cần --oidc-issuer");
    return Status{};
  }
  if (oidc.client_id.empty()) return Error("--oidc-issuer cần --oidc-client-id");
  return Status{};
}

}  // namespace orvantis::config
