#pragma once
// The PROXY protocol header (versions 1 and 2) that tells a TCP origin the
// visitor's address, sent before the visitor's first byte. No I/O.

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "net/origin.hpp"

namespace orvantis::net {

// `destination` is the origin's address (none for a Unix socket: the loopback
// address of the visitor's family then, port 0). A visitor address that does
// not parse gives the header for an unknown source.
std::string proxy_protocol_header(ProxyProtocol version, const std::string& peer_ip, std::uint16_t peer_port,
                                  const std::optional<boost::asio::ip::tcp::endpoint>& destination);

}  // namespace orvantis::net
