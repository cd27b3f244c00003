#pragma once
// The edits an HTTP tunnel's options make to each request and answer head on
// its way between visitor and origin. No I/O.

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>

#include <string>

#include "config/origin.hpp"

namespace orvantis::client {

// What the edits need to know of the connection.
struct EditContext {
  std::string peer_ip;      // the visitor's address, as the Edge gave it
  std::string scheme;       // of the public URL: "https" or "http"
  std::string origin_host;  // the origin's own "host:port", for --host-header rewrite
};

using HttpRequestHead = boost::beast::http::request<boost::beast::http::empty_body>;
using HttpResponseHead = boost::beast::http::response<boost::beast::http::empty_body>;

// The request head as it goes to the origin, CRLF-terminated, blank line
// included; `head` is edited in place on the way.
std::string edit_request_head(HttpRequestHead& head, const config::OriginOptions& options, const EditContext& context);
// The answer head as it goes to the visitor.
std::string edit_response_head(HttpResponseHead& head, const config::OriginOptions& options);

}  // namespace orvantis::client
