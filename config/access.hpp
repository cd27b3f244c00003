#pragma once
// Who may use a tunnel, as the user wrote it: passwords (--basic-auth),
// address rules (--allow-cidr, --deny-cidr) and per-visitor limits
// (--max-conns-per-ip, --rate-limit). Parsing and checking only; the gate
// that applies them to streams is the client's.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace orvantis::config {

// An address range; IPv4 ranges are kept as IPv4 (an IPv4-mapped IPv6 range
// such as ::ffff:10.0.0.0/104 becomes 10.0.0.0/8).
struct Cidr {
  bool v4 = true;
  std::array<std::uint8_t, 16> bytes{};  // the first 4 for IPv4, masked
  unsigned prefix = 0;
  bool operator==(const Cidr&) const = default;
};

// One user's password, or a salted hash of it ("pbkdf2-sha256$ITER$SALT$HASH",
// base64), which a project file can hold instead.
struct Credential {
  std::string user;
  std::string secret;
  bool hashed = false;
  bool operator==(const Credential&) const = default;
};

struct RateLimit {
  std::uint32_t count = 0;
  std::uint32_t per_seconds = 1;  // 1 (N/s) or 60 (N/m)
  bool operator==(const RateLimit&) const = default;
};

// Why the gate refused a visitor, in the order /metrics lists them.
// Http2: a connection opening with the HTTP/2 preface on a tunnel with
// per-request rules (its frames cannot be judged request by request).
enum class Refusal { Address, Auth, Connections, Rate, Http2 };
inline constexpr std::size_t kRefusals = 5;
// "address", "auth", "conns", "rate", "http2": the `reason` label in /metrics and the inspector.
std::string_view refusal_name(Refusal reason);

struct AccessRules {
  std::vector<Credential> basic_auth;
  std::vector<Cidr> allow_cidr;
  std::vector<Cidr> deny_cidr;
  std::optional<std::uint32_t> max_conns_per_ip;
  std::optional<RateLimit> rate_limit;
  bool operator==(const AccessRules&) const = default;

  bool empty() const { return *this == AccessRules{}; }
  // Whether each request must be read as HTTP (passwords, request rates).
  bool reads_requests() const { return !basic_auth.empty() || rate_limit.has_value(); }
  bool has_address_rules() const { return !allow_cidr.empty() || !deny_cidr.empty(); }
};

// "10.0.0.0/8", "2001:db8::/32", "192.0.2.7" (/32), "::1" (/128); host bits
// must be zero.
Result<Cidr> parse_cidr(std::string_view text);
std::string cidr_text(const Cidr& cidr);
// "USER:PASSWORD" or "USER:pbkdf2-sha256$..."; the message never repeats the password.
Result<Credential> parse_basic_auth(std::string_view text);
// "N/s" or "N/m", N from 1 to 1000000.
Result<RateLimit> parse_rate_limit(std::string_view text);
// 1 to 1000000.
Result<std::uint32_t> parse_conn_limit(std::string_view text);

// The hash a project file may hold for `password`, with a fresh random salt.
Result<std::string> hash_password(std::string_view password);
// The same with a given salt and work factor, for tests.
std::string hash_password(std::string_view password, std::string_view salt, std::uint32_t iterations);
// Whether `password` is the credential's, in time that depends on neither.
bool password_matches(const Credential& credential, std::string_view password);

// What the rules are, for `up --check` and the banner, without any password:
// "mật khẩu (2 người dùng), cho phép 1 dải IP, ...".
std::string access_summary(const AccessRules& rules);

}  // namespace orvantis::config
