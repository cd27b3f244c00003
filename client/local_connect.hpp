#pragma once
// Reaching the local service named by "host:port" (or "[v6]:port").

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <string>

#include "platform/error.hpp"

namespace orvantis::client {

// Splits at the last ":"; brackets around an IPv6 host are removed.
std::pair<std::string, std::string> split_host_port(const std::string& target);

// Tries each resolved address in turn; the first that accepts wins.
boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>> connect_local_tcp(const std::string& target);

// All addresses `target` resolves to, for UDP.
boost::asio::awaitable<Result<boost::asio::ip::udp::resolver::results_type>> resolve_local_udp(
    const std::string& target);

}  // namespace orvantis::client
