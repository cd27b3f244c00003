#pragma once
// Texts the dev Edge prints and advertises.

#include <cstdint>
#include <string>
#include <string_view>

#include "proto/control.hpp"

namespace orvantis::dev_edge {

class Tunnel;

// "127.0.0.1:80", "[::1]:80".
std::string host_port_text(std::string_view host, std::uint16_t port);
// "http", "tcp", "udp".
std::string_view scheme_of(proto::TunnelProtocol protocol);
// "tunnel <tunnel_id> <protocol> public <bind address>:<port>\n".
std::string tunnel_line(const Tunnel& tunnel, std::string_view bind);

}  // namespace orvantis::dev_edge
