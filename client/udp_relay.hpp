#pragma once
// A UDP tunnel: one Yamux stream carries every remote peer's datagrams; each
// peer gets its own local socket so the service sees distinct sources.

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "mux/session.hpp"
#include "platform/error.hpp"
#include "proto/stream_header.hpp"

namespace orvantis::client {

class RouteTable;
}  // namespace orvantis::client
namespace orvantis::inspector {
class SessionStats;
}
namespace orvantis::client {

inline constexpr std::size_t kUdpPeerCap = 512;
inline constexpr std::size_t kUdpReplyQueue = 512;
inline constexpr std::size_t kUdpReceiveBuffer = 65000;
inline constexpr auto kUdpPeerIdle = std::chrono::seconds(60);

// "[::]:0" for an IPv6 local target, else "0.0.0.0:0".
bool udp_target_is_ipv6(const std::string& local_target);

// `stats`, when given, counts the relay, its peers and its bytes.
boost::asio::awaitable<Status> run_udp_relay(mux::Stream& stream, const proto::UdpRelay& header,
                                             const RouteTable& routes,
                                             std::shared_ptr<inspector::SessionStats> stats = nullptr);

}  // namespace orvantis::client
