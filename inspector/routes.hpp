#pragma once
// Request → response for the inspector server. Internal: keeps Beast out of
// the public headers.

#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "inspector/session_stats.hpp"
#include "inspector/store.hpp"
#include "platform/change_feed.hpp"

namespace orvantis::inspector {

using Request = boost::beast::http::request<boost::beast::http::string_body>;
using Response = boost::beast::http::response<boost::beast::http::string_body>;

// What the routes read: the records, the session (absent without one), the
// port the server listens on (requests naming another host get 403) and the
// server's stop signal (ends a replay in progress). `api_only` serves
// `/api/tunnels` and `/metrics` and nothing else.
struct Served {
  std::shared_ptr<InspectorStore> store;
  std::shared_ptr<SessionStats> stats;
  std::uint16_t port = 0;
  Signal stopped;
  bool api_only = false;
};

boost::asio::awaitable<Response> respond(const Request& request, const Served& served);

// Reply to a request that could not be parsed; the connection closes after it.
Response bad_request();

}  // namespace orvantis::inspector
