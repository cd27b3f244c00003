#pragma once
// The cookies of the sign-in: the session cookie (`orvantis_session`: the
// address and subject, the public host and an expiry, HMAC-signed with a key
// that only this machine holds) and the short-lived `orvantis_login` that
// binds a sign-in in progress to the browser that began it. No I/O but the
// key file.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace orvantis::client {

inline constexpr std::string_view kSessionCookie = "orvantis_session";
inline constexpr std::string_view kLoginCookie = "orvantis_login";
inline constexpr std::int64_t kSessionSecs = 12 * 3600;
inline constexpr std::int64_t kLoginSecs = 600;

struct SessionClaims {
  std::string email;
  std::string subject;
  std::string host;          // the tunnel's public host: a cookie of one tunnel does not open another
  std::int64_t expires = 0;  // Unix seconds
  bool operator==(const SessionClaims&) const = default;
};

std::string make_session_cookie(const SessionClaims& claims, std::string_view key);
// The claims when the value is signed with `key`, made for `host` and not
// expired at `now`; nothing otherwise (forged, altered, foreign or old).
std::optional<SessionClaims> read_session_cookie(std::string_view value, std::string_view key, std::string_view host,
                                                 std::int64_t now);

// The value of cookie `name` in a Cookie header ("a=1; b=2"); the first one wins.
std::optional<std::string> cookie_value(std::string_view header, std::string_view name);
// The Cookie header without the sign-in's own cookies (empty when none is left).
std::string without_own_cookies(std::string_view header);
// A Set-Cookie value: Path=/, HttpOnly, SameSite=Lax, Secure when `secure`;
// a `max_age` of 0 removes the cookie.
std::string set_cookie(std::string_view name, std::string_view value, std::int64_t max_age, bool secure);

// The key the session cookies are signed with: read from `path`, or made
// (32 random bytes, readable by the user only) when the file is missing.
Result<std::string> load_session_key(const std::filesystem::path& path);
// Where it is kept: the state folder's Orvantis/oidc-session.key.
std::filesystem::path session_key_path();

}  // namespace orvantis::client
