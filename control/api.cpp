/*
 * Turns typed Control Plane calls into HTTP requests, and their replies into records or one Error.
 * Each public request function goes through call, which builds a client, sends the request, lets
 * judge unwrap the reply and decodes its data into the wanted record. A failure at any step ends
 * the call with an error, and nothing here retries. ensure_http_tunnel may make two calls, since
 * it lists the tunnels before it creates one.
 */
#include "control/api.hpp"

#include "control/http_client.hpp"
#include "control/json_read.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"

namespace orvantis::control {
namespace {

using nlohmann::json;
using Method = HttpRequest::Method;

const log::Target kApiLog{"orvantis_cli::pangolin_api"};

std::string status_text(long status) { return std::to_string(status); }

std::string string_member(const json& object, const char* key, std::string fallback) {
  if (auto it = object.find(key); it != object.end() && it->is_string()) return it->get<std::string>();
  return fallback;
}

// Each part falls back on its own: an error object holding only the code NOT_FOUND, with status
// 404, gives "[NOT_FOUND]", the default message and "(HTTP 404)".
Error api_error(const json& body, long status) {
  std::string code = "API_ERROR";
  std::string message = "Yêu cầu tới Control Plane thất bại";
  if (body.is_object()) {
    if (auto it = body.find("error"); it != body.end() && it->is_object()) {
      code = string_member(*it, "code", code);
      message = string_member(*it, "message", message);
    }
  }
  return Error("[" + code + "] " + message + " (HTTP " + status_text(status) + ")");
}

// JSON first, then the status and "ok", then "data" (null when missing).
Result<json> judge(const HttpResponse& response) {
  auto body = parse_json(response.body);
  if (!body) {
    return Error("Phản hồi Control Plane không phải JSON hợp lệ (HTTP " + status_text(response.status) +
                 "): " + body.error().message());
  }
  bool failed = response.status < 200 || response.status > 299;
  if (body->is_object()) {
    // A 2xx reply with "ok" set to false is still a failure; a missing or non-boolean "ok" leaves
    // the verdict to the status.
    if (auto ok = body->find("ok"); ok != body->end() && ok->is_boolean() && !ok->get<bool>()) failed = true;
  }
  if (failed) return api_error(*body, response.status);
  if (body->is_object()) {
    // Parentheses, not braces: with braces nlohmann::json may build an array around the value.
    if (auto data = body->find("data"); data != body->end()) return json(std::move(*data));
  }
  return json(nullptr);
}

// auth and path are held by reference across suspensions, so the caller must keep both alive until
// the result is in; the public functions do so by awaiting at once with auth in their own frame.
template <class T>
boost::asio::awaitable<Result<T>> call(const config::ControlAuth& auth, Method method, std::string_view path,
                                       std::optional<std::string> body, std::chrono::milliseconds timeout) {
  auto client = HttpClient::create(timeout);
  if (!client) co_return std::move(client).error();
  const std::string url = trim_base_url(auth.control_url) + std::string(path);
  // The log gets the method and URL, not the token or the body.
  kApiLog.debug("Control Plane request", {{"method", method == Method::Get ? "GET" : "POST"}, {"url", url}});
  // Named, not a braced temporary inside co_await: GCC 12 destroys those twice.
  HttpRequest request{method, url, auth.token, std::move(body)};
  auto response = co_await client->send(std::move(request));
  if (!response) co_return std::move(response).error();
  kApiLog.debug("Control Plane response", {{"url", url}, {"status", status_text(response->status)}});
  auto data = judge(*response);
  if (!data) co_return std::move(data).error();
  auto record = decode_json<T>(*data);
  if (!record) co_return Error("Không giải mã được dữ liệu JSON từ Control Plane: " + record.error().message());
  co_return std::move(*record);
}

// local_target and subdomain come in already trimmed. Without a subdomain, whatever the tunnel has
// will do; with one, a tunnel that has none does not match.
bool matches(const TunnelInfo& item, std::string_view local_target, const std::optional<std::string>& subdomain) {
  if (!text::equal_ignoring_case(item.protocol, "http")) return false;
  if (!text::equal_ignoring_case(trim_unicode(item.local_target), local_target)) return false;
  if (!subdomain) return true;
  return item.subdomain && text::equal_ignoring_case(*item.subdomain, *subdomain);
}

}  // namespace

std::string trim_unicode(std::string_view text) { return std::string(text::trim_space(text)); }

boost::asio::awaitable<Result<NewtGrant>> fetch_newt_grant(config::ControlAuth auth) {
  co_return co_await call<NewtGrant>(auth, Method::Get, "/api/v1/pangolin/grant", std::nullopt, kDefaultTimeout);
}

boost::asio::awaitable<Result<PangolinStatus>> fetch_pangolin_status(config::ControlAuth auth,
                                                                     std::chrono::milliseconds timeout) {
  co_return co_await call<PangolinStatus>(auth, Method::Get, "/api/v1/pangolin/status", std::nullopt, timeout);
}

boost::asio::awaitable<Result<TunnelInfo>> ensure_http_tunnel(config::ControlAuth auth, std::string name,
                                                              std::string local_target,
                                                              std::optional<std::string> subdomain,
                                                              std::optional<std::string> pin) {
  local_target = trim_unicode(local_target);
  if (subdomain) {
    subdomain = trim_unicode(*subdomain);
    // A blank subdomain counts as none; left empty, it would rule out the tunnels that have a real
    // one.
    if (subdomain->empty()) subdomain.reset();
  }
  if (pin && pin->empty()) pin.reset();

  auto list = co_await call<TunnelListPayload>(auth, Method::Get, "/api/v1/tunnels", std::nullopt, kDefaultTimeout);
  if (!list) co_return std::move(list).error();
  for (auto& item : list->items) {
    // A match is returned as listed; name and pin are used only by the create request below.
    if (matches(item, local_target, subdomain)) co_return std::move(item);
  }
  auto body = tunnel_create_body(TunnelCreateRequest{std::move(name), subdomain, local_target, pin});
  co_return co_await call<TunnelInfo>(auth, Method::Post, "/api/v1/tunnels", std::move(body), kDefaultTimeout);
}

// No lookup comes first, so each call posts a new request.
boost::asio::awaitable<Result<PrivateResourceInfo>> create_private_resource(config::ControlAuth auth,
                                                                            PrivateResourceRequest request) {
  co_return co_await call<PrivateResourceInfo>(auth, Method::Post, "/api/v1/private-resources",
                                               private_resource_body(request), kDefaultTimeout);
}

}  // namespace orvantis::control
