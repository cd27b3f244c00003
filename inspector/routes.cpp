#include "inspector/routes.hpp"

#include <string>
#include <string_view>

#include "inspector/api.hpp"
#include "inspector/page.hpp"

namespace orvantis::inspector {
namespace http = boost::beast::http;
namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// A page on another site whose name was rebound to 127.0.0.1 still sends its
// own name as Host; answering only our own names keeps the recorded paths
// away from it.
bool host_allowed(std::string_view host, std::uint16_t port) {
  std::string_view name = host;
  std::string_view port_text;
  if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    name = host.substr(0, colon);
    port_text = host.substr(colon + 1);
  }
  const bool port_ok = port_text.empty() ? port == 80 : port_text == std::to_string(port);
  return port_ok && (name == "127.0.0.1" || iequals(name, "localhost"));
}

Response reply(const Request& request, http::status status) {
  Response response{status, request.version()};
  response.keep_alive(request.keep_alive());
  return response;
}

Response content(const Request& request, std::string_view type, std::string body) {
  Response response = reply(request, http::status::ok);
  response.set(http::field::content_type, type);
  response.body() = std::move(body);
  response.prepare_payload();
  // HEAD gets the GET headers, Content-Length included, without the body.
  if (request.method() == http::verb::head) response.body().clear();
  return response;
}

Response empty(const Request& request, http::status status) {
  Response response = reply(request, status);
  response.prepare_payload();
  return response;
}

}  // namespace

Response respond(const Request& request, const InspectorStore& store, std::uint16_t port) {
  const auto host = request[http::field::host];
  if (!host_allowed(std::string_view(host.data(), host.size()), port))
    return empty(request, http::status::forbidden);

  std::string_view target(request.target().data(), request.target().size());
  const std::string_view path = target.substr(0, target.find('?'));
  if (path != "/" && path != "/api/requests") return empty(request, http::status::not_found);

  const auto method = request.method();
  if (method != http::verb::get && method != http::verb::head) {
    Response response = empty(request, http::status::method_not_allowed);
    response.set(http::field::allow, "GET,HEAD");
    return response;
  }
  if (path == "/") return content(request, "text/html; charset=utf-8", std::string(inspector_page()));
  return content(request, "application/json", requests_json(store.list()));
}

Response bad_request() {
  Response response{http::status::bad_request, 11};
  response.keep_alive(false);
  response.prepare_payload();
  return response;
}

}  // namespace orvantis::inspector
