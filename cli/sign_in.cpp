#include "cli/sign_in.hpp"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>

#include "client/oidc_cookie.hpp"
#include "client/oidc_gate.hpp"
#include "control/http_client.hpp"
#include "platform/console.hpp"
#include "platform/path_text.hpp"
#include "platform/text.hpp"

namespace orvantis::cli {
namespace {

namespace asio = boost::asio;

constexpr auto kFetchTimeout = std::chrono::seconds(15);
constexpr std::size_t kMaxSecret = 4096;

asio::awaitable<Result<client::FetchResponse>> fetch_once(client::FetchRequest wanted) {
  auto http = control::HttpClient::create(kFetchTimeout);
  if (!http) co_return http.error();
  control::HttpRequest request;
  request.method = wanted.form_body ? control::HttpRequest::Method::Post : control::HttpRequest::Method::Get;
  request.url = std::move(wanted.url);
  request.form_body = std::move(wanted.form_body);
  request.authorization = std::move(wanted.authorization);
  auto answer = co_await http->send(std::move(request));
  if (!answer) co_return answer.error();
  co_return client::FetchResponse{answer->status, std::move(answer->body)};
}

Result<std::string> secret_from_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error("không đọc được tệp client secret OIDC '" + platform::path_to_utf8(path) + "'");
  std::string text(kMaxSecret + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  return std::string(text::trim_ascii(text));
}

asio::awaitable<Result<std::shared_ptr<client::SignIn>>> start_one(const config::OidcOptions& oidc,
                                                                   const std::string& key) {
  auto secret = oidc_client_secret(oidc);
  if (!secret) co_return secret.error();
  const client::Fetch fetch = fetch_once;
  auto provider = co_await client::discover(fetch, oidc.issuer);
  if (!provider) co_return provider.error();
  auto jwks = co_await client::fetch_jwks(fetch, provider->jwks_uri);
  auto keys = jwks ? client::KeySet::parse(*jwks) : Result<client::KeySet>(jwks.error());
  if (!keys)
    co_return keys.error().context("không đọc được khóa của nhà cung cấp OIDC " + text::printable(oidc.issuer));
  client::SignInSetup setup{oidc, std::move(*secret), std::move(*provider), key};
  co_return std::make_shared<client::SignIn>(std::move(setup), std::move(*keys), fetch);
}

}  // namespace

Result<std::string> oidc_client_secret(const config::OidcOptions& oidc) {
  Result<std::string> secret = std::string();
  if (oidc.client_secret_file) {
    secret = secret_from_file(*oidc.client_secret_file);
  } else if (const char* value = std::getenv(std::string(config::kSecretVariable).c_str())) {
    secret = std::string(text::trim_ascii(value));
  }
  if (!secret) return secret;
  if (secret->empty())
    return Error("cần client secret OIDC: đặt " + std::string(config::kSecretVariable) +
                 " hoặc --oidc-client-secret-file (oidc_client_secret_file)");
  if (secret->size() > kMaxSecret) return Error("client secret OIDC quá dài");
  return secret;
}

asio::awaitable<Result<client::SignIns>> start_sign_ins(const std::map<std::string, config::Origin>& origins) {
  client::SignIns sign_ins;
  std::optional<std::string> key;
  for (const auto& [target, origin] : origins) {
    if (!origin.options.oidc.active()) continue;
    if (!key) {
      auto loaded = client::load_session_key(client::session_key_path());
      if (!loaded) co_return loaded.error().context("không có khóa ký phiên đăng nhập OIDC");
      key = std::move(*loaded);
    }
    auto started = co_await start_one(origin.options.oidc, *key);
    if (!started) co_return started.error();
    sign_ins.emplace(target, std::move(*started));
    console::out("[Orvantis] Đăng nhập OpenID Connect trước " + target + ": " +
                 text::printable(origin.options.oidc.issuer) + "\n");
  }
  co_return sign_ins;
}

}  // namespace orvantis::cli
