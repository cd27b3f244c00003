/*
 * Encodes and decodes base64, draws random values, hashes, and checks signatures through OpenSSL.
 * A JWK's text is parsed once in from_jwk, where key_of turns its base64url members into an
 * OpenSSL key of one of three types. That key and its type name are then held read-only and shared
 * by the copies of a PublicKey. The verifies method matches the caller's alg against the type,
 * brings the signature into the form OpenSSL expects and ends in verify_with.
 */
#include "client/oidc_crypto.hpp"

#include <nlohmann/json.hpp>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>

#include <array>

namespace orvantis::client {
namespace {

constexpr std::string_view kUrlAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::string_view kStdAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Packs three bytes into 24 bits and emits them as four 6-bit characters; one or two bytes left
// over give two or three characters. For the single byte "M" (77), v is 77 << 16, so the
// characters are 77 >> 2 = 19 ("T") and the low two bits shifted up, 16 ("Q"): "TQ", or "TQ=="
// with `pad`.
std::string encode_with(std::string_view bytes, std::string_view alphabet, bool pad) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) out.push_back(alphabet[(v >> shift) & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 0) return out;
  unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
  if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
  out.push_back(alphabet[(v >> 18) & 63]);
  out.push_back(alphabet[(v >> 12) & 63]);
  if (rest == 2) out.push_back(alphabet[(v >> 6) & 63]);
  if (pad) out.append(rest == 1 ? "==" : "=");
  return out;
}

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

const unsigned char* bytes_of(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Builds a public key from the collected parameters. `build` stays the caller's to free; the
// parameters and context are freed here on every path, since OpenSSL's free functions accept null.
// A failed step leaves `key` null, so the result is an empty Pkey.
Pkey key_from_params(const char* type, OSSL_PARAM_BLD* build) {
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
  EVP_PKEY* key = nullptr;
  if (params != nullptr && ctx != nullptr && EVP_PKEY_fromdata_init(ctx) == 1)
    (void)EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  return Pkey(key);
}

struct BnFree {
  void operator()(BIGNUM* bn) const { BN_free(bn); }
};

// `n` and `e` are big-endian binary numbers, already decoded. The builder keeps only references to
// the two BIGNUMs until key_from_params converts it, so they must outlive that call.
Pkey rsa_key(const std::string& n, const std::string& e) {
  std::unique_ptr<BIGNUM, BnFree> bn_n(BN_bin2bn(bytes_of(n), static_cast<int>(n.size()), nullptr));
  std::unique_ptr<BIGNUM, BnFree> bn_e(BN_bin2bn(bytes_of(e), static_cast<int>(e.size()), nullptr));
  OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
  Pkey key;
  if (build != nullptr && bn_n && bn_e && OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_N, bn_n.get()) == 1 &&
      OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_E, bn_e.get()) == 1)
    key = key_from_params("RSA", build);
  OSSL_PARAM_BLD_free(build);
  return key;
}

Pkey p256_key(const std::string& x, const std::string& y) {
  // Coordinates must have their full width, leading zeros included, because the point below is
  // split by position alone.
  if (x.size() != 32 || y.size() != 32) return {};
  // The uncompressed point form: the marker byte 4, then x, then y, 65 bytes in all. The builder
  // refers to this buffer too, so it has to live until the key is made.
  std::string point = "\x04" + x + y;
  OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
  Pkey key;
  if (build != nullptr && OSSL_PARAM_BLD_push_utf8_string(build, OSSL_PKEY_PARAM_GROUP_NAME, "P-256", 0) == 1 &&
      OSSL_PARAM_BLD_push_octet_string(build, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) == 1)
    key = key_from_params("EC", build);
  OSSL_PARAM_BLD_free(build);
  return key;
}

Pkey ed25519_key(const std::string& x) {
  if (x.size() != 32) return {};
  return Pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes_of(x), x.size()));
}

// The decoded bytes of a base64url member. A missing member, one that is not a string and one that
// does not decode all give nothing, so key_of needs a single test.
std::optional<std::string> member(const nlohmann::json& jwk, const char* name) {
  auto it = jwk.find(name);
  if (it == jwk.end() || !it->is_string()) return std::nullopt;
  return base64url_decode(it->get<std::string>());
}

// A missing or non-string member reads as empty, which matches none of the names key_of compares
// with.
std::string text_member(const nlohmann::json& jwk, const char* name) {
  auto it = jwk.find(name);
  return it != jwk.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// An unknown type or curve, a missing member and a short RSA modulus all fall through to the empty
// key, which from_jwk reports as an error.
Pkey key_of(const nlohmann::json& jwk) {
  const std::string kty = text_member(jwk, "kty");
  if (kty == "RSA") {
    auto n = member(jwk, "n");
    auto e = member(jwk, "e");
    if (n && e && n->size() >= 256) return rsa_key(*n, *e);  // 2048 bits at least
  } else if (kty == "EC" && text_member(jwk, "crv") == "P-256") {
    auto x = member(jwk, "x");
    auto y = member(jwk, "y");
    if (x && y) return p256_key(*x, *y);
  } else if (kty == "OKP" && text_member(jwk, "crv") == "Ed25519") {
    if (auto x = member(jwk, "x")) return ed25519_key(*x);
  }
  return {};
}

// A JOSE ECDSA signature (r || s, 32 bytes each) as the DER OpenSSL checks.
std::optional<std::string> ecdsa_der(std::string_view raw) {
  if (raw.size() != 64) return std::nullopt;
  ECDSA_SIG* sig = ECDSA_SIG_new();
  BIGNUM* r = BN_bin2bn(bytes_of(raw), 32, nullptr);
  BIGNUM* s = BN_bin2bn(bytes_of(raw) + 32, 32, nullptr);
  // ECDSA_SIG_set0 takes over r and s only when it succeeds. On failure they are still ours and
  // are freed one by one; after success, freeing `sig` frees them as well.
  if (sig == nullptr || r == nullptr || s == nullptr || ECDSA_SIG_set0(sig, r, s) != 1) {
    BN_free(r);
    BN_free(s);
    ECDSA_SIG_free(sig);
    return std::nullopt;
  }
  unsigned char* der = nullptr;
  // With `der` null, i2d_ECDSA_SIG allocates the buffer itself, so it is copied out and released
  // with OPENSSL_free.
  const int len = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  if (len <= 0) return std::nullopt;
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
  OPENSSL_free(der);
  return out;
}

// Ed25519 hashes internally and must be given a null `md`; RSA and ECDSA get SHA-256. Each call
// makes its own context, so the key is not changed by a check.
bool verify_with(EVP_PKEY* key, const EVP_MD* md, std::string_view input, std::string_view signature) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key) != 1) return false;
  // OpenSSL returns 0 for a wrong signature and may return a negative value for an error, so only
  // 1 counts as valid.
  return EVP_DigestVerify(ctx.get(), bytes_of(signature), signature.size(), bytes_of(input), input.size()) == 1;
}

}  // namespace

std::string base64url_encode(std::string_view bytes) { return encode_with(bytes, kUrlAlphabet, false); }
std::string base64_encode(std::string_view bytes) { return encode_with(bytes, kStdAlphabet, true); }

std::optional<std::string> base64url_decode(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  // One character beyond a group of four carries 6 bits, too few for a byte, so no encoder
  // produces that length.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  unsigned acc = 0;
  int bits = 0;
  for (const char c : text) {
    const auto at = kUrlAlphabet.find(c);
    if (at == std::string_view::npos) return std::nullopt;
    // Old bits run off the top of `acc` harmlessly, as only the newest `bits` bits are ever read.
    // For "TQ", 19 and 16 give 19 * 64 + 16 = 1232 with 12 bits; shifting right by 4 yields 77,
    // "M".
    acc = (acc << 6) | static_cast<unsigned>(at);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

Result<std::string> random_bytes(std::size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
    return Error("không tạo được số ngẫu nhiên");
  return out;
}

Result<std::string> random_token() {
  // 32 bytes become 43 characters without padding, all of which can stand in a URL unescaped.
  auto bytes = random_bytes(32);
  if (!bytes) return bytes.error();
  return base64url_encode(*bytes);
}

// Returns the raw digest bytes, not hex text.
std::string sha256(std::string_view bytes) {
  std::array<unsigned char, 32> out{};
  unsigned len = 0;
  EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, EVP_sha256(), nullptr);
  return {reinterpret_cast<const char*>(out.data()), len};
}

std::string hmac_sha256(std::string_view key, std::string_view message) {
  std::array<unsigned char, 32> out{};
  unsigned len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), bytes_of(message), message.size(), out.data(), &len);
  return {reinterpret_cast<const char*>(out.data()), len};
}

// CRYPTO_memcmp takes the same time wherever the first difference lies, so timing does not reveal
// how much of a guess was right. Different lengths are refused at once.
bool equal_in_constant_time(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The hash covers the verifier's text as it is sent later, not the random bytes it was encoded
// from.
std::string pkce_challenge(std::string_view verifier) { return base64url_encode(sha256(verifier)); }

// `kty` is kept beside the key so that verifies can refuse an alg of another family before calling
// OpenSSL.
struct PublicKey::Impl {
  Pkey key;
  std::string kty;
};

Result<PublicKey> PublicKey::from_jwk(std::string_view jwk_json) {
  // With exceptions off, malformed text parses to a discarded value, which is not an object and so
  // fails the next test.
  auto jwk = nlohmann::json::parse(jwk_json, nullptr, false);
  if (!jwk.is_object()) return Error("khóa JWK không phải đối tượng JSON");
  auto impl = std::make_shared<Impl>();
  impl->key = key_of(jwk);
  impl->kty = text_member(jwk, "kty");
  if (!impl->key) return Error("khóa JWK không dùng được (kty " + impl->kty + ")");
  return PublicKey(std::move(impl));
}

bool PublicKey::verifies(std::string_view alg, std::string_view input, std::string_view signature) const {
  EVP_PKEY* key = impl_->key.get();
  if (alg == "RS256" && impl_->kty == "RSA") return verify_with(key, EVP_sha256(), input, signature);
  if (alg == "ES256" && impl_->kty == "EC") {
    // JOSE carries r and s side by side while OpenSSL expects DER, so the signature is converted
    // first; a length other than 64 bytes is simply not valid.
    auto der = ecdsa_der(signature);
    return der && verify_with(key, EVP_sha256(), input, *der);
  }
  if (alg == "EdDSA" && impl_->kty == "OKP") return verify_with(key, nullptr, input, signature);
  return false;
}

}  // namespace orvantis::client
