#pragma once
// Request → response for the inspector server. Internal: keeps Beast out of
// the public headers.

#include <cstdint>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "inspector/store.hpp"

namespace orvantis::inspector {

using Request = boost::beast::http::request<boost::beast::http::string_body>;
using Response = boost::beast::http::response<boost::beast::http::string_body>;

// `port` is the port the server listens on; requests naming another host get 403.
Response respond(const Request& request, const InspectorStore& store, std::uint16_t port);

// Reply to a request that could not be parsed; the connection closes after it.
Response bad_request();

}  // namespace orvantis::inspector
