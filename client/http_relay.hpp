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

// Both directions, under the same first-error rule as a plain copy. Hooks see
// the bytes as the origin receives them and as the visitor receives them.
// For a TCP origin (the common case, without indirection) and any other.
boost::asio::awaitable<Status> relay_http(mux::Stream& stream, boost::asio::ip::tcp::socket& origin,
                                          const config::OriginOptions& options, const EditContext& context,
                                          const Hooks& up_hooks, const Hooks& down_hooks, std::uint64_t& up_total,
                                          std::uint64_t& down_total);
boost::asio::awaitable<Status> relay_http(mux::Stream& stream, net::OriginStream& origin,
                                          const config::OriginOptions& options, const EditContext& context,
                                          const Hooks& up_hooks, const Hooks& down_hooks, std::uint64_t& up_total,
                                          std::uint64_t& down_total);

}  // namespace orvantis::client
