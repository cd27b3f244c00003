#pragma once
// The cryptography of the sign-in: base64url, random values, SHA-256 and
// HMAC, and JSON Web Keys and signatures (RS256, ES256, EdDSA) by OpenSSL.
// No I/O.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace orvantis::client {

std::string base64url_encode(std::string_view bytes);
// Nothing when `text` holds a character outside the alphabet or a bad length.
std::optional<std::string> base64url_decode(std::string_view text);
std::string base64_encode(std::string_view bytes);

// `n` bytes from the system's generator.
Result<std::string> random_bytes(std::size_t n);
// A random value for state, nonce and the PKCE verifier: 32 bytes, base64url.
Result<std::string> random_token();
std::string sha256(std::string_view bytes);
std::string hmac_sha256(std::string_view key, std::string_view message);
bool equal_in_constant_time(std::string_view a, std::string_view b);
// The PKCE S256 challenge of a verifier.
std::string pkce_challenge(std::string_view verifier);

// One public key of a provider's JWKS.
class PublicKey {
 public:
  // From one JWK object's JSON text; RSA, EC P-256 and OKP Ed25519 keys.
  static Result<PublicKey> from_jwk(std::string_view jwk_json);
  // Whether `signature` signs `input` under `alg` with this key (an alg
  // that does not fit the key's type is false).
  bool verifies(std::string_view alg, std::string_view input, std::string_view signature) const;

 private:
  struct Impl;
  explicit PublicKey(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

}  // namespace orvantis::client
