#pragma once
// Socket settings that Asio does not name.

#include <boost/asio/ip/tcp.hpp>

#include <chrono>

namespace orvantis::platform {

// Sent data that the peer has not acknowledged within `limit` ends the
// connection with an error. Without it a path that died silently (the laptop
// slept, the network changed, a NAT forgot the connection) keeps the
// connection looking alive until the system gives up retransmitting, about a
// quarter of an hour later. Returns false where the system refuses.
bool limit_unacknowledged_time(boost::asio::ip::tcp::socket& socket, std::chrono::seconds limit);

}  // namespace orvantis::platform
