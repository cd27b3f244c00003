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

// `stats`, when given, counts the stream's connections and bytes per tunnel.
boost::asio::awaitable<Status> handle_inbound_stream(mux::Stream stream, std::shared_ptr<RouteTable> routes,
                                                     std::shared_ptr<inspector::InspectorStore> recorder,
                                                     std::shared_ptr<inspector::SessionStats> stats = nullptr);

}  // namespace orvantis::client
