/*
 * Formats the addresses, URL schemes and tunnel lines that the other parts of the tool print or
 * put into endpoints.
 */
#include "tools/dev-edge/text.hpp"

#include "tools/dev-edge/tunnel.hpp"

namespace orvantis::dev_edge {

std::string host_port_text(std::string_view host, std::uint16_t port) {
  // Appended, not "[" + string: GCC 12 at -O3 reports a false -Wrestrict on that.
  std::string out;
  // A colon marks an IPv6 address, which needs brackets to keep its colons apart from the port's.
  // Pass the host without brackets.
  if (host.find(':') == std::string_view::npos) out.append(host);
  else out.append("[").append(host).append("]");
  return out.append(":").append(std::to_string(port));
}

std::string_view scheme_of(proto::TunnelProtocol protocol) {
  switch (protocol) {
    case proto::TunnelProtocol::Http: return "http";
    case proto::TunnelProtocol::Tcp: return "tcp";
    case proto::TunnelProtocol::Udp: return "udp";
  }
  // Reached only by a value outside the three enumerators.
  return "tcp";
}

std::string tunnel_line(const Tunnel& tunnel, std::string_view bind) {
  return "tunnel " + tunnel.endpoint.tunnel_id + " " + std::string(scheme_of(tunnel.endpoint.protocol)) + " public " +
         host_port_text(bind, tunnel.port()) + "\n";
}

}  // namespace orvantis::dev_edge
