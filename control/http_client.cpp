#include "control/http_client.hpp"

#include <curl/curl.h>

#include <mutex>

#include "platform/blocking.hpp"
#include "platform/capped_text.hpp"
#include "platform/curl_proxy.hpp"
#include "platform/curl_stop.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"
#include "net/curl_roots.hpp"
#include "net/proxy.hpp"

namespace orvantis::control {
namespace {

const log::Target kHttpLog{"orvantis_cli::pangolin_api"};

// The cast relies on a libcurl built on OpenSSL. An unreadable file is only logged, since
// returning any other code would fail the transfer.
CURLcode on_ssl_context(CURL*, void* ssl_ctx, void*) {
  const std::string unreadable = net::add_trusted_roots(static_cast<SSL_CTX*>(ssl_ctx));
  if (!unreadable.empty()) kHttpLog.warn("Không đọc được SSL_CERT_FILE", {{"path", unreadable}});
  return CURLE_OK;
}

struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
  bool add(const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    // On failure libcurl leaves the old list as it was, so it stays owned here and is still freed.
    if (next == nullptr) return false;
    list = next;
    return true;
  }
};

// Keeps the last Date header of the response (libcurl may be loaded without its header API).
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  // libcurl passes the header without a terminating null, hence the explicit length.
  const std::size_t length = size * count;
  std::string_view line(data, length);
  constexpr std::string_view kName = "date:";
  if (line.size() > kName.size() && text::ascii_lower(line.substr(0, kName.size())) == kName)
    *static_cast<std::optional<std::string>*>(user) = std::string(text::trim_space(line.substr(kName.size())));
  // Any other count makes libcurl abort the transfer.
  return length;
}

Error curl_error(CURLcode code, const char* detail) {
  // perform zeroes the buffer first, so it is empty when libcurl wrote no detail, and the generic
  // text steps in.
  return Error(detail != nullptr && *detail != '\0' ? detail : curl_easy_strerror(code));
}

}  // namespace

Error too_large_error() {
  return Error("Phản hồi Control Plane vượt quá giới hạn " + std::to_string(kMaxResponseBytes >> 20) + " MiB");
}

struct HttpClient::Impl {
  CURL* curl = nullptr;
  std::chrono::milliseconds timeout{};
  ~Impl() {
    if (curl != nullptr) curl_easy_cleanup(curl);
  }

  Result<HttpResponse> perform(const HttpRequest& request);
};

Result<HttpResponse> HttpClient::Impl::perform(const HttpRequest& request) {
  HeaderList headers;
  bool headers_ok = true;
  if (request.bearer_token) headers_ok &= headers.add("Authorization: Bearer " + *request.bearer_token);
  if (request.json_body) headers_ok &= headers.add("Content-Type: application/json");
  if (request.form_body) headers_ok &= headers.add("Content-Type: application/x-www-form-urlencoded");
  if (request.authorization) headers_ok &= headers.add("Authorization: " + *request.authorization);
  if (!headers_ok) return Error(curl_easy_strerror(CURLE_OUT_OF_MEMORY));
  auto proxy = net::curl_proxy_for_url(request.url);
  if (!proxy) return proxy.error();
  platform::use_curl_proxy(curl, *proxy);

  HttpResponse response;
  char detail[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.list);
  if (request.method == HttpRequest::Method::Post) {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    const std::string& body =
        request.json_body ? *request.json_body : (request.form_body ? *request.form_body : std::string());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(curl, CURLOPT_COPYPOSTFIELDS, body.c_str());
  } else {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, platform::append_capped);
  platform::CappedText sink{&response.body, kMaxResponseBytes};
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &response.date);

  const CURLcode code = curl_easy_perform(curl);
  // The buffers set above die with this frame.
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, nullptr);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, nullptr);
  if (sink.too_large) return too_large_error();
  if (code != CURLE_OK) return curl_error(code, detail);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

Result<HttpClient> HttpClient::create(std::chrono::milliseconds total_timeout) {
  static std::once_flag once;
  static CURLcode global = CURLE_OK;
  // Runs once for the process; its result is kept, so later calls report the same failure.
  std::call_once(once, [] { global = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (global != CURLE_OK) return Error(curl_easy_strerror(global));

  auto impl = std::make_shared<Impl>();
  impl->curl = curl_easy_init();
  if (impl->curl == nullptr) return Error(curl_easy_strerror(CURLE_FAILED_INIT));
  impl->timeout = total_timeout;
  CURL* c = impl->curl;
  // The limit covers connecting, sending and reading the whole body.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(total_timeout.count()));
  // Worker threads: no signals for resolver time-outs.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, on_ssl_context);
  // Verbose output would print the Authorization header; keep it off for good.
  curl_easy_setopt(c, CURLOPT_VERBOSE, 0L);
  platform::stop_transfer_with_runtime(c);
  return HttpClient(std::move(impl));
}

boost::asio::awaitable<Result<HttpResponse>> HttpClient::send(HttpRequest request) const {
  // The copied pointer keeps the handle alive until the worker is done, even if the client is
  // destroyed meanwhile.
  auto impl = impl_;
  auto transfer = [impl, request = std::move(request)] { return impl->perform(request); };
  co_return co_await platform::run_blocking(std::move(transfer));
}

// With every trailing slash gone, adding a path that starts with "/" leaves a single slash between
// the two.
std::string trim_base_url(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

}  // namespace orvantis::control
