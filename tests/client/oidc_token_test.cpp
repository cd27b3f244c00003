// The sign-in's cryptography and ID token checks, with keys made here by
// OpenSSL for each algorithm the provider may sign with.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>

#include <memory>

#include "client/oidc_token.hpp"

namespace orvantis::client {
namespace {

using nlohmann::json;

// Plays the provider: it makes real keys, publishes their public halves as a key set and signs ID
// tokens that verify_id_token then has to judge. A Signer's algorithm name picks the key type, the
// JWK form and the signature form, so these three must stay in step. Tests start from good_claims,
// change one thing, sign the result and check it against keys_of and kExpect. Since signing comes
// after the change, a refused claim is refused for itself and not for a broken signature.
struct Signer {
  std::string alg;
  std::shared_ptr<EVP_PKEY> key;

  // Signers can be copied: the copies share one key, which is freed with the last of them. A name
  // other than these three leaves the key null.
  static Signer make(const std::string& alg) {
    EVP_PKEY* key = nullptr;
    // The function is variadic, so the bit count must really be a size_t; a plain int would be
    // read with the wrong width.
    if (alg == "RS256") key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048});
    if (alg == "ES256") key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    if (alg == "EdDSA") key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    return {alg, std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free)};
  }

  // Gives a big number as base64url of its big-endian bytes, at least pad bytes wide. OpenSSL
  // allocates the number because bn starts as null, so it is freed here.
  std::string bn_param(const char* name, std::size_t pad = 0) const {
    BIGNUM* bn = nullptr;
    EVP_PKEY_get_bn_param(key.get(), name, &bn);
    // BN_num_bytes leaves out leading zero bytes. A P-256 coordinate whose top byte is 0 counts
    // 31, and the pad of 32 restores the full width that a JWK needs; RSA values take no pad.
    std::string out(std::max<std::size_t>(pad, static_cast<std::size_t>(BN_num_bytes(bn))), '\0');
    BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(out.size()));
    BN_free(bn);
    return base64url_encode(out);
  }

  json jwk(const std::string& kid) const {
    if (alg == "RS256") return {{"kty", "RSA"}, {"kid", kid}, {"n", bn_param("n")}, {"e", bn_param("e")}};
    if (alg == "ES256")
      return {{"kty", "EC"}, {"crv", "P-256"}, {"kid", kid}, {"x", bn_param("qx", 32)}, {"y", bn_param("qy", 32)}};
    // What remains is Ed25519, whose public key is 32 raw bytes and not a number, so bn_param
    // doesn't apply.
    std::string raw(32, '\0');
    // Goes in as the room in the buffer and comes back as the bytes written.
    std::size_t len = raw.size();
    EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(raw.data()), &len);
    return {{"kty", "OKP"}, {"crv", "Ed25519"}, {"kid", kid}, {"x", base64url_encode(raw)}};
  }

  std::string sign(const std::string& input) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // Ed25519 hashes inside the algorithm and must be given no digest; RSA and ECDSA sign a
    // SHA-256 hash.
    EVP_DigestSignInit(ctx, nullptr, alg == "EdDSA" ? nullptr : EVP_sha256(), nullptr, key.get());
    std::size_t len = 0;
    const auto* in = reinterpret_cast<const unsigned char*>(input.data());
    // With no buffer this call only reports the largest possible size. The second call signs and
    // sets the true length, which for ECDSA can be smaller because DER drops leading zeros; hence
    // the resize below.
    EVP_DigestSign(ctx, nullptr, &len, in, input.size());
    std::string sig(len, '\0');
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len, in, input.size());
    EVP_MD_CTX_free(ctx);
    sig.resize(len);
    if (alg != "ES256") return sig;
    // DER to the JOSE form, r || s.
    const auto* der = reinterpret_cast<const unsigned char*>(sig.data());
    // Parsing moves the pointer it is given, so it gets a separate one. The r and s read from the
    // result belong to it, and it is freed only after both are copied.
    ECDSA_SIG* parsed = d2i_ECDSA_SIG(nullptr, &der, static_cast<long>(sig.size()));
    // Two halves of 32 bytes each, filled from the left with zeros when a number is short.
    std::string raw(64, '\0');
    BN_bn2binpad(ECDSA_SIG_get0_r(parsed), reinterpret_cast<unsigned char*>(raw.data()), 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(parsed), reinterpret_cast<unsigned char*>(raw.data()) + 32, 32);
    ECDSA_SIG_free(parsed);
    return raw;
  }

  // Signs "header.payload" in its encoded form. header_alg makes the header name another algorithm
  // than the one really used, while the signature still comes from this key.
  std::string token(const json& claims, const std::string& kid, std::string header_alg = {}) const {
    const json header{{"alg", header_alg.empty() ? alg : header_alg}, {"kid", kid}, {"typ", "JWT"}};
    const std::string input = base64url_encode(header.dump()) + "." + base64url_encode(claims.dump());
    return input + "." + base64url_encode(sign(input));
  }
};

constexpr std::int64_t kNow = 1'800'000'000;

// A fresh set of claims that passes every check against kExpect. It expires in 300 s and was
// issued 10 s ago, so neither time depends on the allowed clock skew.
json good_claims() {
  return {{"iss", "https://id.example.vn"},
          {"aud", "web"},
          {"sub", "u-1"},
          {"exp", kNow + 300},
          {"iat", kNow - 10},
          {"nonce", "n-1"},
          {"email", "alice@example.vn"},
          {"email_verified", true}};
}

// Issuer, audience and nonce repeat the values in good_claims; change them together, or every
// token is refused.
const TokenExpectations kExpect{"https://id.example.vn", "web", "n-1", kNow};

// Goes through JSON text, so each verification test also runs the parser on the key set. The kid
// comes from the pair and not from the signer, which lets a test choose the name a key is
// published under.
KeySet keys_of(const std::vector<std::pair<const Signer*, std::string>>& signers) {
  json doc{{"keys", json::array()}};
  for (const auto& [signer, kid] : signers) doc["keys"].push_back(signer->jwk(kid));
  return *KeySet::parse(doc.dump());
}

TEST(OidcCrypto, Base64urlAndTheRfc7636Challenge) {
  // Lengths 0 to 4 cover each possible remainder after groups of three bytes. The last string
  // gives its length because it holds a zero byte.
  for (const std::string& bytes :
       std::vector<std::string>{"", "f", "fo", "foo", "foob", std::string("\xff\xfe\x00\x01", 4)})
    EXPECT_EQ(*base64url_decode(base64url_encode(bytes)), bytes);
  // The bits 111110 111111 1111(00) are 62, 63 and 60: "-", "_" and "8". The first two are where
  // this alphabet differs from plain base64.
  EXPECT_EQ(base64url_encode("\xfb\xff"), "-_8");
  EXPECT_EQ(base64_encode("web:s"), "d2ViOnM=");
  EXPECT_EQ(*base64url_decode("Zm8="), "fo") << "padding is allowed";
  // Lengths 1 and 5 leave a single character over, 6 bits, which can't make a byte. "+" and "/"
  // belong to the other alphabet.
  for (const char* bad : {"Z", "Zm9v+", "Zm9v/", "a b", "Zm9vY"}) EXPECT_FALSE(base64url_decode(bad)) << bad;
  EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  auto a = random_token();
  auto b = random_token();
  // 32 bytes are 256 bits; at 6 bits a character that takes 43, without padding.
  EXPECT_EQ(a->size(), 43u);
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(equal_in_constant_time("abc", "abc"));
  EXPECT_FALSE(equal_in_constant_time("abc", "abd"));
  EXPECT_FALSE(equal_in_constant_time("abc", "ab"));
}

TEST(OidcToken, EachAlgorithmVerifiesWithItsKeyOnly) {
  const Signer rs = Signer::make("RS256"), es = Signer::make("ES256"), ed = Signer::make("EdDSA");
  const KeySet keys = keys_of({{&rs, "r"}, {&es, "e"}, {&ed, "d"}});
  EXPECT_EQ(keys.size(), 3u);
  for (const auto& [signer, kid] :
       std::vector<std::pair<const Signer*, std::string>>{{&rs, "r"}, {&es, "e"}, {&ed, "d"}}) {
    auto identity = verify_id_token(signer->token(good_claims(), kid), keys, kExpect);
    ASSERT_TRUE(identity) << signer->alg << ": " << identity.error().message();
    EXPECT_EQ(identity->email, "alice@example.vn");
    EXPECT_EQ(identity->subject, "u-1");
    EXPECT_TRUE(identity->email_verified);
  }
  // A second key under a known kid, a kid the set lacks, and an alg that is not the key's.
  const Signer other = Signer::make("RS256");
  // This token is sound in itself but made with a key the set doesn't hold under "r", so the kid
  // alone proves nothing.
  EXPECT_EQ(verify_id_token(other.token(good_claims(), "r"), keys, kExpect).error().message(), kBadSignature);
  EXPECT_EQ(verify_id_token(rs.token(good_claims(), "new"), keys, kExpect).error().message(), kUnknownKey);
  EXPECT_EQ(verify_id_token(es.token(good_claims(), "r"), keys, kExpect).error().message(), kBadSignature);
  // Header and kid agree here on ES256, but the signature is an RSA one, so the check has to fail
  // on the signature itself.
  EXPECT_EQ(verify_id_token(rs.token(good_claims(), "e", "ES256"), keys, kExpect).error().message(), kBadSignature);
}

TEST(OidcToken, ClaimsThatAreRefused) {
  const Signer rs = Signer::make("RS256");
  const KeySet keys = keys_of({{&rs, "r"}});
  // Each change edits good claims before they are signed. The time rows come in pairs around the
  // limit: an exp exactly kClockSkewSecs in the past is still accepted, and one second more is
  // not.
  const struct {
    const char* name;
    std::function<void(json&)> change;
    std::string error;  // empty: accepted
  } cases[] = {
      {"issuer", [](json& c) { c["iss"] = "https://evil.example"; }, "ID token của nhà cung cấp khác (iss)"},
      {"audience", [](json& c) { c["aud"] = "other"; }, "ID token không dành cho client này (aud)"},
      {"audience list with us and azp",
       [](json& c) {
         c["aud"] = {"other", "web"}, c["azp"] = "web";
       },
       ""},
      {"audience list without azp",
       [](json& c) {
         // A token for several audiences must also name this client in azp; being on the list
         // isn't enough.
         c["aud"] = {"other", "web"};
       },
       "ID token có azp khác client này"},
      {"azp of another", [](json& c) { c["azp"] = "other"; }, "ID token có azp khác client này"},
      {"expired", [](json& c) { c["exp"] = kNow - kClockSkewSecs - 1; }, "ID token đã hết hạn"},
      {"expired within the skew", [](json& c) { c["exp"] = kNow - kClockSkewSecs; }, ""},
      {"issued in the future", [](json& c) { c["iat"] = kNow + kClockSkewSecs + 1; }, "ID token có iat ở tương lai"},
      {"no exp", [](json& c) { c.erase("exp"); }, "ID token thiếu exp hoặc iat"},
      {"nonce", [](json& c) { c["nonce"] = "n-2"; }, "nonce của ID token không khớp"},
      {"no nonce", [](json& c) { c.erase("nonce"); }, "nonce của ID token không khớp"},
      {"no sub", [](json& c) { c.erase("sub"); }, "ID token thiếu sub"},
      {"no email (userinfo may have it)", [](json& c) { c.erase("email"); }, ""},
  };
  for (const auto& c : cases) {
    json claims = good_claims();
    c.change(claims);
    auto identity = verify_id_token(rs.token(claims, "r"), keys, kExpect);
    if (c.error.empty()) {
      // The message is evaluated only when the check fails, so error() is not asked of an accepted
      // token.
      EXPECT_TRUE(identity) << c.name << ": " << identity.error().message();
    } else {
      ASSERT_FALSE(identity) << c.name;
      EXPECT_EQ(identity.error().message(), c.error) << c.name;
    }
  }
}

TEST(OidcToken, MalformedTokensAndHeaders) {
  const Signer rs = Signer::make("RS256");
  const KeySet keys = keys_of({{&rs, "r"}});
  const std::string good = rs.token(good_claims(), "r");
  // Keeps the last dot, so the token still has three parts and its signature is empty. The "two
  // parts" row drops the dot as well.
  const std::string unsigned_token = good.substr(0, good.rfind('.') + 1);
  const std::string none =
      base64url_encode(R"({"alg":"none","kid":"r"})") + "." + base64url_encode(good_claims().dump()) + ".";
  std::string altered = good;
  // Hits the fifth character of the payload. The claims are dumped in key order and start with
  // "aud", so "d" becomes "e" there: still valid base64url, and the key now reads "ayd".
  altered[good.find('.') + 5] ^= 1;
  for (const auto& [name, token] :
       std::vector<std::pair<std::string, std::string>>{{"empty", ""},
                                                        {"two parts", good.substr(0, good.rfind('.'))},
                                                        {"four parts", good + ".x"},
                                                        {"unsigned", unsigned_token},
                                                        {"alg none", none},
                                                        {"payload altered", altered},
                                                        {"too long", good + std::string(20000, 'a')},
                                                        {"header not JSON", "bm90.e30.e30"}}) {
    EXPECT_FALSE(verify_id_token(token, keys, kExpect)) << name;
  }
  EXPECT_EQ(verify_id_token(none, keys, kExpect).error().message(),
            "ID token dùng thuật toán không được chấp nhận: none");
}

TEST(OidcKeys, SetsAndEmailChecks) {
  EXPECT_FALSE(KeySet::parse("[]"));
  EXPECT_FALSE(KeySet::parse(R"({"keys":[]})"));
  EXPECT_FALSE(KeySet::parse(R"({"keys":[{"kty":"RSA","n":"AQAB","e":"AQAB"}]})")) << "a 24-bit modulus is no key";
  const Signer es = Signer::make("ES256");
  // One key appears twice, and only the "use" mark sets the entries apart, so the count of 1 shows
  // that the mark decides.
  json enc = es.jwk("enc");
  enc["use"] = "enc";
  json doc{{"keys", {enc, es.jwk("sig"), {{"kty", "oct"}, {"k", "AAAA"}}}}};
  auto keys = KeySet::parse(doc.dump());
  ASSERT_TRUE(keys);
  EXPECT_EQ(keys->size(), 1u) << "encryption and symmetric keys are skipped";
  // The fields are email, subject and verified flag. An empty address is refused even when the
  // flag is true.
  EXPECT_EQ(require_verified_email({"", "u", true}).error().message(),
            "nhà cung cấp không cho biết email (thêm scope email)");
  EXPECT_EQ(require_verified_email({"a@b.vn", "u", false}).error().message(), "địa chỉ email chưa được xác minh");
  EXPECT_TRUE(require_verified_email({"a@b.vn", "u", true}));
  // The second argument is the subject already known from the ID token; userinfo about another
  // subject must not supply the address.
  EXPECT_EQ(read_userinfo(R"({"sub":"u-2","email":"a@b.vn","email_verified":true})", "u-1").error().message(),
            "userinfo nói về người khác (sub)");
  // The string "true" doesn't make the answer unreadable; it only leaves the address unverified,
  // which require_verified_email then refuses.
  auto info = read_userinfo(R"({"sub":"u-1","email":"a@b.vn","email_verified":"true"})", "u-1");
  ASSERT_TRUE(info);
  EXPECT_FALSE(info->email_verified) << "only a JSON true counts";
}

}  // namespace
}  // namespace orvantis::client
