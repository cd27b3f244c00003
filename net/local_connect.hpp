#pragma once
// Reaching the local service named by "host:port" (or "[v6]:port"), and
// connecting to a list of addresses within a deadline.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <string>
#include <vector>

#include "platform/clock.hpp"
#include "platform/error.hpp"

namespace orvantis::net {

// Tries each resolved address in turn; the first that accepts wins.
boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>> connect_local_tcp(const std::string& target);

// Tries each address in turn until one accepts, each within an equal share of
// the time left before `deadline`: an address that swallows connection
// attempts (an IPv6 route that leads nowhere, say) cannot use up the time of
// the addresses after it. time_point::max() sets no limit. Sets TCP_NODELAY on
// the socket it returns.
boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>> connect_in_turn(
    const std::vector<boost::asio::ip::tcp::endpoint>& endpoints, platform::Clock::TimePoint deadline);

// All addresses `target` resolves to, for UDP.
boost::asio::awaitable<Result<boost::asio::ip::udp::resolver::results_type>> resolve_local_udp(
    const std::string& target);

}  // namespace orvantis::net
