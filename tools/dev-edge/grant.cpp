// Endpoint assignment: one public listener per requested tunnel.
#include "tools/dev-edge/edge_session.hpp"
#include "tools/dev-edge/text.hpp"

namespace orvantis::dev_edge {

// Endpoints go out in the order of the requests. The first refusal returns at once, and the
// tunnels bound before it stay in tunnels_ without having been started.
std::variant<proto::ServerHello, proto::ServerReject> EdgeSession::grant(const proto::ClientHello& hello) {
  const Options& o = state_.options;
  proto::ServerHello out{id_, o.edge_code, {}, o.heartbeat_secs};
  for (std::size_t i = 0; i < hello.requests.size(); ++i) {
    auto opened = open_tunnel(hello.requests[i], i);
    if (auto* refused = std::get_if<proto::ServerReject>(&opened)) return *refused;
    auto& tunnel = std::get<std::shared_ptr<Tunnel>>(opened);
    tunnels_.push_back(tunnel);
    out.endpoints.push_back(tunnel->endpoint);
  }
  // Starting waits until every request has its listener, so a hello refused at its third tunnel
  // has no accept loop running for the first two. TCP visitors who connect before this wait in the
  // listen backlog.
  for (auto& t : tunnels_) t->start();
  return out;
}

std::variant<std::shared_ptr<Tunnel>, proto::ServerReject> EdgeSession::open_tunnel(const proto::TunnelRequest& request,
                                                                                    std::size_t index) {
  const Options& o = state_.options;
  auto bound = bind_public(request, index);
  if (!bound) {
    // Only a port the client asked for is its problem; anything else is ours.
    const bool wished = request.preferred_port && request.protocol != proto::TunnelProtocol::Http;
    auto code = wished ? proto::RejectCode::PortUnavailable : proto::RejectCode::InternalError;
    return proto::ServerReject{code, bound.error().message()};
  }
  auto tunnel = *bound;
  // Asked of the bound tunnel, not taken from the request: after a bind to port 0 only the socket
  // knows the number.
  const std::uint16_t public_port = tunnel->port();
  // value_or evaluates its argument even when the client sent an id, so next_tunnel advances for
  // every tunnel opened. If the server's first request has an id and its second has none, the
  // second becomes "tun2".
  tunnel->endpoint = proto::AssignedEndpoint{
      request.tunnel_id.value_or("tun" + std::to_string(state_.next_tunnel++)),
      request.protocol,
      std::string(scheme_of(request.protocol)) + "://" + host_port_text(o.public_host, public_port),
      o.public_host,
      public_port,
      o.echo_target.value_or(request.local_target),
      o.speed_bps,
      o.free_tier,
      o.auth_mode,
  };
  return tunnel;
}

// A raw tunnel's wished port is taken or refused. Otherwise tunnel i gets
// base+i, so a reconnecting client sees the same ports, or the next free one.
Result<std::shared_ptr<Tunnel>> EdgeSession::bind_public(const proto::TunnelRequest& request, std::size_t index) {
  const Options& o = state_.options;
  auto ex = outbox_.get_executor();
  // This overload throws on bad text; parse_options has already refused a public_bind that does
  // not parse.
  auto addr = boost::asio::ip::make_address(o.public_bind);
  auto bind = [&](std::uint16_t port) {
    return request.protocol == proto::TunnelProtocol::Udp ? bind_udp_tunnel(ex, mux_, addr, port)
                                                          : bind_tcp_tunnel(ex, mux_, addr, port, !o.no_back_pressure);
  };
  if (request.preferred_port && request.protocol != proto::TunnelProtocol::Http) return bind(*request.preferred_port);
  if (o.public_base_port == 0) return bind(0);
  // Wider than a port, so that counting past 65535 ends the loop instead of wrapping to 0. With
  // base 9000, if 9000 cannot be bound, tunnel 0 takes 9001 and tunnel 1, which starts at 9001,
  // moves on to 9002.
  std::uint32_t port = o.public_base_port + index;
  for (int attempt = 0; attempt < 64 && port <= 65535; ++attempt, ++port) {
    auto bound = bind(static_cast<std::uint16_t>(port));
    if (bound) return bound;
  }
  return Error("no free public port from " + std::to_string(o.public_base_port + index));
}

}  // namespace orvantis::dev_edge
