#pragma once
// A tunnel's OpenID Connect sign-in as the user writes it: the provider, the
// client, who may come in, and the scopes asked for. The client secret is not
// here: it comes from the environment or a file when the tunnel starts.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace orvantis::config {

inline constexpr std::string_view kDefaultScopes = "openid email";
inline constexpr std::string_view kSecretVariable = "ORVANTIS_OIDC_CLIENT_SECRET";

struct OidcOptions {
  std::string issuer;  // empty: no sign-in
  std::string client_id;
  std::optional<std::filesystem::path> client_secret_file;
  std::vector<std::string> allow_email;  // "name@example.vn" or "*@example.vn", lower case
  std::optional<std::string> scopes;
  bool operator==(const OidcOptions&) const = default;

  bool active() const { return !issuer.empty(); }
  std::string scope_text() const { return scopes ? *scopes : std::string(kDefaultScopes); }
};

// An issuer URL: https://, or http:// to a loopback host (a provider on this
// machine); no query or fragment. A trailing "/" is kept: the issuer is
// compared as the provider writes it.
Result<std::string> parse_oidc_issuer(std::string_view text);
// A client id: printable ASCII without spaces.
Result<std::string> parse_oidc_client_id(std::string_view text);
// "name@example.vn" or "*@example.vn", lower-cased.
Result<std::string> parse_email_pattern(std::string_view text);
// Space-separated scopes, "openid" among them.
Result<std::string> parse_oidc_scopes(std::string_view text);

// Whether `email` fits one of the patterns (any letter case); an empty list
// lets in every verified address the provider signs in.
bool email_allowed(const std::vector<std::string>& patterns, std::string_view email);

// The keys that go together: an issuer needs a client id, and the other keys
// need an issuer.
Status check_oidc(const OidcOptions& oidc);

}  // namespace orvantis::config
