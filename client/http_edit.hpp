#pragma once
// The edits an HTTP tunnel's options make to each request and answer head on
// its way between visitor and origin. No I/O.

#include <cstdint>
#include <span>
#include <string>

#include "config/origin.hpp"
#include "net/http_head.hpp"

namespace orvantis::client {

// The tunnel's access rules on each request head (client/access_stream.hpp).
struct RequestCheck;

// What the edits need to know of the connection.
struct EditContext {
  std::string peer_ip;      // the visitor's address, as the Edge gave it
  std::string scheme;       // of the public URL: "https" or "http"
  std::string origin_host;  // the origin's own "host:port", for --host-header rewrite
  const RequestCheck* check = nullptr;
};

using HttpRequestHead = net::RequestHead;
using HttpResponseHead = net::ResponseHead;

// What every request on the HTTP-aware path gets, edits or not: an
// absolute-form target becomes origin form with its authority as the Host
// (RFC 9112 3.2.2), and header names with "_" are dropped, which CGI-style
// origins would read as other headers. True when the head changed.
bool normalize_request_head(HttpRequestHead& head);
// The head as text, CRLF-terminated, blank line included.
std::string request_head_text(const HttpRequestHead& head);

// The request head as it goes to the origin, CRLF-terminated, blank line
// included; `head` is edited in place on the way.
std::string edit_request_head(HttpRequestHead& head, const config::OriginOptions& options, const EditContext& context);
// The request head `raw` without its Authorization lines (the tunnel's own
// password), or nothing when `head` has none: cheaper than writing it again.
std::string without_authorization(std::span<const std::uint8_t> raw, const HttpRequestHead& head);
// The same cut made in place, in the bytes of a raw request head: its new length.
std::size_t cut_authorization(std::span<std::uint8_t> head);
// The answer head as it goes to the visitor.
std::string edit_response_head(HttpResponseHead& head, const config::OriginOptions& options);

}  // namespace orvantis::client
