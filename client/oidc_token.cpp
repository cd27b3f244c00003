#include "client/oidc_token.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <vector>

namespace orvantis::client {
namespace {

using nlohmann::json;

constexpr std::size_t kMaxToken = 16 * 1024;

struct Parts {
  std::string_view header, payload, signature;
};

std::optional<Parts> split(std::string_view token) {
  if (token.size() > kMaxToken) return std::nullopt;
  const auto a = token.find('.');
  if (a == std::string_view::npos) return std::nullopt;
  const auto b = token.find('.', a + 1);
  if (b == std::string_view::npos || token.find('.', b + 1) != std::string_view::npos) return std::nullopt;
  return Parts{token.substr(0, a), token.substr(a + 1, b - a - 1), token.substr(b + 1)};
}

std::optional<json> decode_object(std::string_view part) {
  auto bytes = base64url_decode(part);
  if (!bytes) return std::nullopt;
  auto value = json::parse(*bytes, nullptr, false);
  if (!value.is_object()) return std::nullopt;
  return value;
}

std::string text_of(const json& object, const char* name) {
  auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<std::int64_t> seconds_of(const json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_number()) return std::nullopt;
  return static_cast<std::int64_t>(it->get<double>());
}

Status check_audience(const json& claims, const std::string& client_id) {
  auto it = claims.find("aud");
  std::vector<std::string> audiences;
  if (it != claims.end() && it->is_string()) audiences.push_back(it->get<std::string>());
  if (it != claims.end() && it->is_array())
    for (const auto& one : *it)
      if (one.is_string()) audiences.push_back(one.get<std::string>());
  if (std::find(audiences.begin(), audiences.end(), client_id) == audiences.end())
    return Error("ID token không dành cho client này (aud)");
  const std::string azp = text_of(claims, "azp");
  if ((audiences.size() > 1 || !azp.empty()) && azp != client_id) return Error("ID token có azp khác client này");
  return {};
}

Status check_times(const json& claims, std::int64_t now) {
  const auto exp = seconds_of(claims, "exp");
  const auto iat = seconds_of(claims, "iat");
  if (!exp || !iat) return Error("ID token thiếu exp hoặc iat");
  if (*exp + kClockSkewSecs < now) return Error("ID token đã hết hạn");
  if (*iat - kClockSkewSecs > now) return Error("ID token có iat ở tương lai");
  return {};
}

Identity identity_of(const json& claims) {
  auto verified = claims.find("email_verified");
  const bool yes = verified != claims.end() && verified->is_boolean() && verified->get<bool>();
  return {text_of(claims, "email"), text_of(claims, "sub"), yes};
}

Result<Identity> check_claims(const json& claims, const TokenExpectations& expect) {
  if (text_of(claims, "iss") != expect.issuer) return Error("ID token của nhà cung cấp khác (iss)");
  if (auto aud = check_audience(claims, expect.client_id); !aud) return aud.error();
  if (auto times = check_times(claims, expect.now); !times) return times.error();
  const std::string nonce = text_of(claims, "nonce");
  if (nonce.empty() || !equal_in_constant_time(nonce, expect.nonce)) return Error("nonce của ID token không khớp");
  Identity identity = identity_of(claims);
  if (identity.subject.empty()) return Error("ID token thiếu sub");
  return identity;
}

}  // namespace

Status require_verified_email(const Identity& identity) {
  if (identity.email.empty()) return Error("nhà cung cấp không cho biết email (thêm scope email)");
  if (!identity.email_verified) return Error("địa chỉ email chưa được xác minh");
  return {};
}

Result<Identity> read_userinfo(std::string_view text, const std::string& subject) {
  auto claims = json::parse(text, nullptr, false);
  if (!claims.is_object()) return Error("userinfo không phải JSON");
  Identity identity = identity_of(claims);
  if (identity.subject != subject) return Error("userinfo nói về người khác (sub)");
  return identity;
}

Result<KeySet> KeySet::parse(std::string_view jwks_json) {
  auto doc = json::parse(jwks_json, nullptr, false);
  if (!doc.is_object() || !doc.contains("keys") || !doc["keys"].is_array()) return Error("JWKS không hợp lệ");
  KeySet set;
  for (const auto& jwk : doc["keys"]) {
    if (!jwk.is_object() || (jwk.contains("use") && text_of(jwk, "use") != "sig")) continue;
    auto key = PublicKey::from_jwk(jwk.dump());
    if (key) set.keys_.insert_or_assign(text_of(jwk, "kid"), std::move(*key));
  }
  if (set.keys_.empty()) return Error("JWKS không có khóa ký nào dùng được");
  return set;
}

const PublicKey* KeySet::find(const std::string& kid) const {
  auto it = keys_.find(kid);
  return it == keys_.end() ? nullptr : &it->second;
}

Result<TokenHeader> read_token_header(std::string_view token) {
  auto parts = split(token);
  if (!parts) return Error("ID token không đúng dạng JWS");
  auto header = decode_object(parts->header);
  if (!header) return Error("phần đầu ID token không hợp lệ");
  return TokenHeader{text_of(*header, "alg"), text_of(*header, "kid")};
}

Result<Identity> verify_id_token(std::string_view token, const KeySet& keys, const TokenExpectations& expect) {
  auto header = read_token_header(token);
  if (!header) return header.error();
  if (header->alg != "RS256" && header->alg != "ES256" && header->alg != "EdDSA")
    return Error("ID token dùng thuật toán không được chấp nhận: " + header->alg);
  const PublicKey* key = keys.find(header->kid);
  if (key == nullptr) return Error(std::string(kUnknownKey));
  const Parts parts = *split(token);
  auto signature = base64url_decode(parts.signature);
  const std::string_view input = token.substr(0, parts.header.size() + 1 + parts.payload.size());
  if (!signature || !key->verifies(header->alg, input, *signature)) return Error(std::string(kBadSignature));
  auto claims = decode_object(parts.payload);
  if (!claims) return Error("nội dung ID token không hợp lệ");
  return check_claims(*claims, expect);
}

}  // namespace orvantis::client
