#pragma once
// The HTTP client of every Control Plane call: libcurl with a total time-out,
// the defaults' roots plus SSL_CERT_FILE, proxies from the environment, no
// User-Agent. Transfers run on a worker pool, never on the Asio threads.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace orvantis::control {

struct HttpRequest {
  enum class Method { Get, Post } method = Method::Get;
  std::string url;
  std::optional<std::string> bearer_token;  // sent as "Authorization: Bearer <token>", never logged
  std::optional<std::string> json_body;
  std::optional<std::string> form_body = std::nullopt;  // application/x-www-form-urlencoded
  std::optional<std::string> authorization =
      std::nullopt;  // a whole Authorization value (the sign-in's Basic); never logged
};

struct HttpResponse {
  long status = 0;
  std::string body;
  std::optional<std::string> date;  // the last Date header, when there is one
};

// One client holds one connection cache; reuse it for the requests of one flow.
// Not for concurrent use: await each request before starting the next.
class HttpClient {
 public:
  static Result<HttpClient> create(std::chrono::milliseconds total_timeout);

  // Errors are libcurl's own texts (connection, TLS, time-out, read).
  boost::asio::awaitable<Result<HttpResponse>> send(HttpRequest request) const;

 private:
  struct Impl;
  explicit HttpClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// Largest reply body kept in memory; a longer one fails with too_large_error().
inline constexpr std::size_t kMaxResponseBytes = std::size_t{4} << 20;
Error too_large_error();

// The base URL without any trailing "/" (all of them).
std::string trim_base_url(std::string_view url);

}  // namespace orvantis::control
