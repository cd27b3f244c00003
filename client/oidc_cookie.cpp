#include "client/oidc_cookie.hpp"

#include <nlohmann/json.hpp>

#include <fstream>

#include "client/oidc_crypto.hpp"
#include "platform/atomic_file.hpp"
#include "platform/known_folders.hpp"
#include "platform/text.hpp"

namespace orvantis::client {
namespace {

constexpr std::string_view kVersion = "v1";
constexpr std::size_t kMaxCookie = 4096;
constexpr std::size_t kKeyBytes = 32;

std::string mac_of(std::string_view key, std::string_view payload) {
  std::string message(kVersion);
  message.push_back('.');
  message.append(payload);
  return base64url_encode(hmac_sha256(key, message));
}

// Calls `each(name, value)` for every pair of a Cookie header, until it returns false.
template <class F>
void for_each_cookie(std::string_view header, F each) {
  while (!header.empty()) {
    const auto end = header.find(';');
    const std::string_view pair = text::trim_ascii(header.substr(0, end));
    header = end == std::string_view::npos ? std::string_view() : header.substr(end + 1);
    const auto eq = pair.find('=');
    const std::string_view name = text::trim_ascii(pair.substr(0, eq));
    const std::string_view value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    if (!each(name, text::trim_ascii(value), pair)) return;
  }
}

// The file's key when it holds one; the file is closed on return (Windows
// replaces no file that is open).
std::optional<std::string> read_key(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string key(kKeyBytes + 1, '\0');
  in.read(key.data(), static_cast<std::streamsize>(key.size()));
  if (in.gcount() != static_cast<std::streamsize>(kKeyBytes)) return std::nullopt;
  key.resize(kKeyBytes);
  return key;
}

}  // namespace

std::string make_session_cookie(const SessionClaims& claims, std::string_view key) {
  const nlohmann::json body{{"e", claims.email}, {"u", claims.subject}, {"h", claims.host}, {"x", claims.expires}};
  const std::string payload = base64url_encode(body.dump());
  return std::string(kVersion) + "." + payload + "." + mac_of(key, payload);
}

std::optional<SessionClaims> read_session_cookie(std::string_view value, std::string_view key, std::string_view host,
                                                 std::int64_t now) {
  if (value.size() > kMaxCookie || !value.starts_with(kVersion) || value.substr(kVersion.size(), 1) != ".")
    return std::nullopt;
  value.remove_prefix(kVersion.size() + 1);
  const auto dot = value.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view payload = value.substr(0, dot);
  if (!equal_in_constant_time(mac_of(key, payload), value.substr(dot + 1))) return std::nullopt;
  auto bytes = base64url_decode(payload);
  if (!bytes) return std::nullopt;
  auto body = nlohmann::json::parse(*bytes, nullptr, false);
  if (!body.is_object() || !body.contains("x") || !body["x"].is_number_integer()) return std::nullopt;
  SessionClaims claims{body.value("e", ""), body.value("u", ""), body.value("h", ""), body["x"].get<std::int64_t>()};
  if (claims.host != host || claims.expires <= now || claims.email.empty()) return std::nullopt;
  return claims;
}

std::optional<std::string> cookie_value(std::string_view header, std::string_view name) {
  std::optional<std::string> found;
  for_each_cookie(header, [&](std::string_view n, std::string_view v, std::string_view) {
    if (n != name) return true;
    found = std::string(v);
    return false;
  });
  return found;
}

std::string without_own_cookies(std::string_view header) {
  std::string out;
  for_each_cookie(header, [&](std::string_view name, std::string_view, std::string_view pair) {
    if (name == kSessionCookie || name == kLoginCookie || pair.empty()) return true;
    if (!out.empty()) out.append("; ");
    out.append(pair);
    return true;
  });
  return out;
}

std::string set_cookie(std::string_view name, std::string_view value, std::int64_t max_age, bool secure) {
  std::string out(name);
  out.push_back('=');
  out.append(value);
  out.append("; Path=/; Max-Age=");
  out.append(std::to_string(max_age));
  out.append("; HttpOnly; SameSite=Lax");
  if (secure) out.append("; Secure");
  return out;
}

Result<std::string> load_session_key(const std::filesystem::path& path) {
  if (auto kept = read_key(path)) return *kept;
  auto key = random_bytes(kKeyBytes);
  if (!key) return key.error();
  if (auto written = platform::write_file_atomic(path, *key, true); !written) return written.error();
  return key;
}

std::filesystem::path session_key_path() {
  return platform::local_base_or_fallback() / "Orvantis" / "oidc-session.key";
}

}  // namespace orvantis::client
