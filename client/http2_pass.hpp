#pragma once
// A visitor's connection that opens with the HTTP/2 preface passes to the
// origin untouched: head options cannot apply to its frames, and a TLS origin
// is offered ALPN h2 for it.

#include <boost/asio/awaitable.hpp>

#include <string>

#include "config/origin.hpp"
#include "mux/session.hpp"

namespace orvantis::client {

// Whether the visitor's first bytes are the preface; they stay in the stream.
boost::asio::awaitable<bool> opens_with_http2(mux::Stream& stream);

// The head options of `options` ("--host-header, --forwarded-headers"), empty without any.
std::string head_option_names(const config::OriginOptions& options);

// One warning per tunnel that an HTTP/2 connection skipped its head options.
void warn_http2_skips(const std::string& tunnel_id, const config::OriginOptions& options);

}  // namespace orvantis::client
