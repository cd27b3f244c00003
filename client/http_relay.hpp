#pragma once
// The HTTP-aware path between a visitor and the origin, for tunnels whose
// options edit heads: each request and answer head is read (Beast), edited
// and written again; bodies pass unchanged; after a switch of protocols
// (WebSocket) both directions copy bytes as they are.

#include <boost/asio/awaitable.hpp>

#include "client/http_edit.hpp"
#include "client/pump.hpp"
#include "config/origin.hpp"
#include "mux/session.hpp"
#include "net/origin.hpp"

namespace orvantis::client {

// What the relay does to heads: the tunnel's options, with what the edits
// know of the connection.
struct RelayRules {
  const config::OriginOptions& options;
  EditContext context;
};

// Both directions, under the same first-error rule as a plain copy, with the
// rules `link.relay` gives. Hooks see the bytes as the origin receives them
// and as the visitor receives them. Made for a TCP origin (the common case,
// without indirection) and for any other (net::OriginStream).
template <class Local>
boost::asio::awaitable<Status> relay_http(const Link<Local>& link);

}  // namespace orvantis::client
