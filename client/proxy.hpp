#pragma once
// Forwarding of every stream the Edge opens to the local service.

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "mux/session.hpp"
#include "platform/error.hpp"

namespace orvantis::inspector {
class InspectorStore;
class SessionStats;
}  // namespace orvantis::inspector

namespace orvantis::client {

class RouteTable;
class StreamSlots;

// One stream the Edge opened, from its header to its end. A failure is logged
// once, at debug, with the tunnel and the visitor. `stats`, when given, counts
// the stream's connections and bytes per tunnel. `in_flight`, when given, is
// held while the stream has work a graceful stop should wait for; `slots`,
// when given, watches the stream for progress until the visitor's end.
boost::asio::awaitable<void> serve_inbound_stream(mux::Stream stream, std::shared_ptr<RouteTable> routes,
                                                  std::shared_ptr<inspector::InspectorStore> recorder,
                                                  std::shared_ptr<inspector::SessionStats> stats = nullptr,
                                                  std::shared_ptr<void> in_flight = nullptr,
                                                  std::shared_ptr<StreamSlots> slots = nullptr);

}  // namespace orvantis::client
