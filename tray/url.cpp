/*
 * Checks and normalises URLs before they are opened, and derives the dashboard address from the
 * control address. Both public functions go through parse_checked, which trims, refuses control
 * characters, admits only http and https, and then lets libcurl parse. They work on the parsed
 * handle and read the result back from it, so callers get the rebuilt URL and not their input
 * text.
 */
#include "tray/url.hpp"

#include <curl/curl.h>

#include <memory>

#include "config/deployment.hpp"
#include "platform/text.hpp"

namespace orvantis::tray {
namespace {

using UrlHandle = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

// C0 controls, DEL, and C1 controls (U+0080..U+009F, "\xC2\x80".."\xC2\x9F" in UTF-8).
bool has_control_character(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x20 || b == 0x7F) return true;
    // In UTF-8 a C1 control is 0xC2 followed by 0x80 to 0x9F. A no-break space (0xC2 0xA0) passes,
    // as does "é" (0xC3 0xA9).
    if (b == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9F &&
        static_cast<unsigned char>(s[i + 1]) >= 0x80)
      return true;
  }
  return false;
}

// The scheme as a URL reader sees it: a letter, then letters, digits, "+", "-" or ".", then ":".
std::optional<std::string> scheme_of(std::string_view s) {
  const auto colon = s.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  const auto is_alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!is_alpha(s[0])) return std::nullopt;
  for (char c : s.substr(0, colon))
    if (!is_alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return std::nullopt;
  return text::ascii_lower(s.substr(0, colon));
}

Error invalid(std::string_view text, std::string_view why) {
  return Error("URL không hợp lệ '" + std::string(text) + "': " + std::string(why));
}

// Returns an empty string when the part is absent or cannot be read. libcurl allocates the text,
// so it is copied and then released with curl_free, which accepts null.
std::string get_part(const UrlHandle& url, CURLUPart part) {
  char* raw = nullptr;
  std::string out;
  if (curl_url_get(url.get(), part, &raw, 0) == CURLUE_OK && raw != nullptr) out = raw;
  curl_free(raw);
  return out;
}

// Parses a trimmed, control-free http(s) URL.
Result<UrlHandle> parse_web_url(std::string_view text) {
  const auto scheme = scheme_of(text);
  if (!scheme) return invalid(text, "relative URL without a base");
  if (*scheme != "http" && *scheme != "https")
    return Error("Chỉ cho phép mở URL http/https (từ chối giao thức '" + *scheme + "')");
  UrlHandle url(curl_url(), curl_url_cleanup);
  if (!url) return invalid(text, "out of memory");
  // libcurl needs a terminated string, which a string_view does not promise. An embedded NUL would
  // cut the text short, but parse_checked has already refused it as a control character.
  const std::string copy(text);
  const CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, copy.c_str(), 0);
  if (rc != CURLUE_OK) return invalid(text, curl_url_strerror(rc));
  // Host names are case-insensitive; the normal form is lower case.
  const std::string host = text::ascii_lower(get_part(url, CURLUPART_HOST));
  curl_url_set(url.get(), CURLUPART_HOST, host.c_str(), 0);
  return url;
}

Result<UrlHandle> parse_checked(std::string_view raw) {
  // Trimming comes first, so a trailing newline from a setting is removed and not refused as a
  // control character.
  const std::string_view text = text::trim_ascii(raw);
  if (has_control_character(text)) return Error("URL chứa ký tự điều khiển không hợp lệ");
  return parse_web_url(text);
}

}  // namespace

Result<std::string> checked_url(std::string_view text) {
  auto url = parse_checked(text);
  if (!url) return std::move(url).error();
  return get_part(*url, CURLUPART_URL);
}

Result<std::string> dashboard_url(std::string_view control_url) {
  auto url = parse_checked(control_url);
  if (!url) return std::move(url).error();
  const std::string api_host = std::string("api.") + deployment::kDomain;
  // Only an exact host match is replaced; scheme, port, path and query stay as given. The
  // comparison uses the lower-cased host, so kDomain must be lower case to match.
  if (text::ascii_lower(get_part(*url, CURLUPART_HOST)) == api_host)
    curl_url_set(url->get(), CURLUPART_HOST, deployment::kDomain, 0);
  return get_part(*url, CURLUPART_URL);
}

}  // namespace orvantis::tray
