#pragma once
// What the sign-in learns of its provider: the discovery document, read once
// at start, and the JWKS, read again when a token names a key it lacks (the
// provider rotated its keys). The fetches go through the caller's HTTP client,
// which follows the proxy rule.

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace orvantis::client {

struct FetchRequest {
  std::string url;
  std::optional<std::string> form_body;      // POSTed as application/x-www-form-urlencoded
  std::optional<std::string> authorization;  // the whole header value; never logged
};

struct FetchResponse {
  long status = 0;
  std::string body;
};

using Fetch = std::function<boost::asio::awaitable<Result<FetchResponse>>(FetchRequest)>;

struct ProviderMetadata {
  std::string issuer;
  std::string authorization_endpoint;
  std::string token_endpoint;
  std::string jwks_uri;
  std::string userinfo_endpoint;  // empty when the provider has none
};

// The discovery document's fields; an error when `issuer` is not the one
// configured (exactly) or an endpoint is missing or not https (http only on
// this machine), or when the provider does not offer PKCE S256.
Result<ProviderMetadata> parse_discovery(std::string_view json, std::string_view issuer);

// "<issuer>/.well-known/openid-configuration" (one "/" between them).
std::string discovery_url(std::string_view issuer);

// Discovery at start: the error names the issuer.
boost::asio::awaitable<Result<ProviderMetadata>> discover(const Fetch& fetch, std::string issuer);
// The JWKS document's text, from a 200 answer.
boost::asio::awaitable<Result<std::string>> fetch_jwks(const Fetch& fetch, std::string jwks_uri);

}  // namespace orvantis::client
