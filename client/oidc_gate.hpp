#pragma once
// The sign-in in front of one HTTP tunnel (an OpenID Connect relying party):
// each request head is judged before it goes to the origin. A visitor
// without a session is sent to the provider (authorization code with PKCE
// S256, state and nonce bound to the browser by a cookie); the callback on
// the tunnel's own host exchanges the code, checks the ID token and sets the
// session cookie; a request with a session goes on with the identity in
// X-Forwarded-Email and X-Forwarded-User, and without the sign-in's cookies.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "client/http_edit.hpp"
#include "client/oidc_provider.hpp"
#include "client/oidc_token.hpp"
#include "config/oidc.hpp"

namespace orvantis::inspector {
class InspectorStore;
struct TunnelCounters;
}  // namespace orvantis::inspector

namespace orvantis::client {

inline constexpr std::string_view kCallbackPath = "/.orvantis/callback";
inline constexpr std::string_view kLogoutPath = "/.orvantis/logout";

struct SignInSetup {
  config::OidcOptions options;
  std::string client_secret;  // never logged
  ProviderMetadata provider;
  std::string session_key;  // signs the session cookies
};

// The request's connection, for the gate.
struct GateContext {
  std::string public_url;  // the tunnel's, as the Edge assigned it
  std::string tunnel_id;
  std::string peer_ip;
  inspector::InspectorStore* recorder = nullptr;
  inspector::TunnelCounters* counters = nullptr;
};

// Where to go back after signing in: a path on this host, never elsewhere
// ("//host", "/\host", an absolute URL, the sign-in's own paths: "/").
std::string safe_return_path(std::string_view target);

class SignIn {
 public:
  using UnixNow = std::function<std::int64_t()>;
  SignIn(SignInSetup setup, KeySet keys, Fetch fetch, UnixNow now = {});

  // Nothing when the request may go on (`head` edited on the way); else the
  // whole answer the visitor gets in the origin's place (Connection: close).
  boost::asio::awaitable<std::optional<std::string>> judge(HttpRequestHead& head, const GateContext& context);

  // Sign-ins begun and not yet called back (bounded: the oldest go first).
  static constexpr std::size_t kMaxPending = 1024;
  std::size_t pending() const;

 private:
  struct Pending {
    std::string binding;  // the value of the browser's login cookie
    std::string nonce;
    std::string verifier;
    std::string return_to;
    std::int64_t expires = 0;
  };
  std::optional<std::string> start(const HttpRequestHead& head, const GateContext& context);
  boost::asio::awaitable<std::string> callback(const HttpRequestHead& head, const GateContext& context);
  boost::asio::awaitable<Result<Identity>> finish(std::string code, Pending pending, std::string redirect_uri);
  boost::asio::awaitable<Result<Identity>> verified(std::string id_token, std::string nonce);
  boost::asio::awaitable<Result<Identity>> with_userinfo(Identity identity, std::string access_token);
  std::optional<Pending> take_pending(const std::string& state);
  std::string refusal(const std::string& email, const HttpRequestHead& head, const GateContext& context);
  std::string bad_callback(const HttpRequestHead& head, const GateContext& context, const std::string& why);

  const SignInSetup setup_;
  const Fetch fetch_;
  const UnixNow now_;
  mutable std::mutex mutex_;
  std::shared_ptr<const KeySet> keys_;
  std::map<std::string, Pending> pending_;
};

}  // namespace orvantis::client
