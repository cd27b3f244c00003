#pragma once
// An ID token checked as OpenID Connect Core says: its signature against one
// of the provider's keys, then `iss`, `aud` (and `azp`), `exp`, `iat` and
// `nonce`; then the e-mail address, from the token or the userinfo answer,
// which must be verified. No I/O.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "client/oidc_crypto.hpp"
#include "platform/error.hpp"

namespace orvantis::client {

// A provider's keys by `kid` (a key without one is kept under "").
class KeySet {
 public:
  // From the JWKS document; keys of other types or uses are skipped. An
  // error when it is not a JWKS or holds no usable key.
  static Result<KeySet> parse(std::string_view jwks_json);
  const PublicKey* find(const std::string& kid) const;
  std::size_t size() const { return keys_.size(); }

 private:
  std::map<std::string, PublicKey> keys_;
};

struct TokenExpectations {
  std::string issuer;
  std::string client_id;
  std::string nonce;
  std::int64_t now = 0;  // Unix seconds
};

struct Identity {
  std::string email;  // empty when the token carries none (the provider's userinfo may)
  std::string subject;
  bool email_verified = false;
};

// The identity when its address is there and verified.
Status require_verified_email(const Identity& identity);
// The claims of a userinfo answer for the token's `subject`: an error when
// the answer is about someone else.
Result<Identity> read_userinfo(std::string_view json, const std::string& subject);

// The token's header: what picks the key.
struct TokenHeader {
  std::string alg;
  std::string kid;
};
Result<TokenHeader> read_token_header(std::string_view token);

// Texts of the refusals, so the callers (and tests) tell them apart.
inline constexpr std::string_view kBadSignature = "chữ ký ID token không hợp lệ";
inline constexpr std::string_view kUnknownKey = "ID token ký bằng khóa không có trong JWKS";

// How far the provider's clock may be from ours.
inline constexpr std::int64_t kClockSkewSecs = 120;

Result<Identity> verify_id_token(std::string_view token, const KeySet& keys, const TokenExpectations& expect);

}  // namespace orvantis::client
