#pragma once
// Opening a TCP connection by name: the Edge, a proxy, a local service. One
// road for all of them: resolve, then try each address in turn within a
// deadline, directly or through the proxy the caller chose.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <optional>
#include <string>
#include <vector>

#include "net/proxy.hpp"
#include "platform/clock.hpp"
#include "platform/error.hpp"

namespace orvantis::net {

// The addresses `host` resolves to. Errors name the host, with the resolver's
// own words as the cause; no address at all is "could not resolve to any
// address". Past `deadline` (time_point::max() sets none) the wait ends.
boost::asio::awaitable<Result<std::vector<boost::asio::ip::tcp::endpoint>>> resolve(
    std::string host, std::string port, platform::Clock::TimePoint deadline);

// A connection to host:port within `deadline`: resolved here and tried address
// by address (connect_in_turn), or through `proxy` (http:// or socks5[h]://,
// see dial_via_proxy), which reaches the host itself.
boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>> dial(std::string host, std::string port,
                                                                  platform::Clock::TimePoint deadline,
                                                                  std::optional<ProxyUrl> proxy = std::nullopt);

// A local service's "host:port" (or "[v6]:port"), with no time limit of its own.
boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>> connect_local_tcp(const std::string& target);

// Tries each address in turn until one accepts, each within an equal share of
// the time left before `deadline`: an address that swallows connection
// attempts (an IPv6 route that leads nowhere, say) cannot use up the time of
// the addresses after it. time_point::max() sets no limit. Sets TCP_NODELAY on
// the socket it returns. The error names the last address tried, with the
// system's words as the cause.
boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>> connect_in_turn(
    const std::vector<boost::asio::ip::tcp::endpoint>& endpoints, platform::Clock::TimePoint deadline);

// All addresses `target` resolves to, for UDP; errors as resolve's.
boost::asio::awaitable<Result<boost::asio::ip::udp::resolver::results_type>> resolve_local_udp(
    const std::string& target);

// "host:port", with brackets around an IPv6 address: how errors name an address.
std::string endpoint_text(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace orvantis::net
