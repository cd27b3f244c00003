#include "client/oidc_provider.hpp"

#include <nlohmann/json.hpp>

#include "platform/text.hpp"

namespace orvantis::client {
namespace {

bool loopback_http(std::string_view url) {
  for (std::string_view host : {"http://127.", "http://localhost", "http://[::1]"})
    if (url.starts_with(host)) return true;
  return false;
}

Result<std::string> endpoint(const nlohmann::json& doc, const char* name) {
  auto it = doc.find(name);
  if (it == doc.end() || !it->is_string() || it->get<std::string>().empty())
    return Error(std::string("cấu hình OpenID thiếu ") + name);
  std::string url = it->get<std::string>();
  if (!url.starts_with("https://") && !loopback_http(url))
    return Error(std::string(name) + " không dùng https: " + text::printable(url));
  return url;
}

bool offers_s256(const nlohmann::json& doc) {
  auto it = doc.find("code_challenge_methods_supported");
  if (it == doc.end()) return true;  // not announced: many providers take it anyway
  if (!it->is_array()) return false;
  for (const auto& method : *it)
    if (method.is_string() && method.get<std::string>() == "S256") return true;
  return false;
}

Error provider_error(const std::string& issuer, const Error& cause) {
  return cause.context("không đọc được cấu hình OpenID của nhà cung cấp " + text::printable(issuer));
}

}  // namespace

std::string discovery_url(std::string_view issuer) {
  while (issuer.ends_with('/')) issuer.remove_suffix(1);
  return std::string(issuer) + "/.well-known/openid-configuration";
}

Result<ProviderMetadata> parse_discovery(std::string_view json, std::string_view issuer) {
  auto doc = nlohmann::json::parse(json, nullptr, false);
  if (!doc.is_object()) return Error("cấu hình OpenID không phải JSON");
  ProviderMetadata meta;
  meta.issuer = doc.value("issuer", "");
  if (meta.issuer != issuer) return Error("issuer trong cấu hình OpenID khác: " + text::printable(meta.issuer));
  auto authorization = endpoint(doc, "authorization_endpoint");
  auto token = endpoint(doc, "token_endpoint");
  auto jwks = endpoint(doc, "jwks_uri");
  for (const auto* field : {&authorization, &token, &jwks})
    if (!*field) return field->error();
  if (!offers_s256(doc)) return Error("nhà cung cấp không hỗ trợ PKCE S256");
  meta.authorization_endpoint = *authorization;
  meta.token_endpoint = *token;
  meta.jwks_uri = *jwks;
  if (auto userinfo = endpoint(doc, "userinfo_endpoint")) meta.userinfo_endpoint = *userinfo;
  return meta;
}

boost::asio::awaitable<Result<ProviderMetadata>> discover(const Fetch& fetch, std::string issuer) {
  FetchRequest request{discovery_url(issuer), std::nullopt, std::nullopt};
  auto answer = co_await fetch(std::move(request));
  if (!answer) co_return provider_error(issuer, answer.error());
  if (answer->status != 200) co_return provider_error(issuer, Error("HTTP " + std::to_string(answer->status)));
  auto meta = parse_discovery(answer->body, issuer);
  if (!meta) co_return provider_error(issuer, meta.error());
  co_return meta;
}

boost::asio::awaitable<Result<std::string>> fetch_jwks(const Fetch& fetch, std::string jwks_uri) {
  FetchRequest request{jwks_uri, std::nullopt, std::nullopt};
  auto answer = co_await fetch(std::move(request));
  if (!answer) co_return answer.error().context("không tải được JWKS " + text::printable(jwks_uri));
  if (answer->status != 200) co_return Error("không tải được JWKS: HTTP " + std::to_string(answer->status));
  co_return std::move(answer->body);
}

}  // namespace orvantis::client
