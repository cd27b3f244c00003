#pragma once
// The loopback admin interface: one command per line, one reply line each
// ("ok <sessions reached>" or "error <text>"; "sessions" lists them first).
//
//   policy <tunnel_id> <bps> <suspended 0|1> [<auth_mode>|-] [reason...]
//   drain <secs>            DrainReconnect
//   drop                    cut the client connections
//   close-control           finish the control streams (FIN)
//   raw <hex>               send a frame with this payload on the control streams
//   sessions                "session <id> <tunnel_id>,..." per live session
//   udp-flood <tunnel_id> <relays> <peers>
//                           a hostile Edge: that many relay streams for the
//                           tunnel at once, each with that many peers
//   peer-ip <tunnel_id> <hex>|-
//                           a hostile Edge: announce that tunnel's next
//                           visitors with these bytes as peer_ip (- ends it)

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/error.hpp"
#include "proto/codec.hpp"
#include "proto/control.hpp"

namespace orvantis::dev_edge {

struct EdgeState;

struct DropCommand {};
struct CloseControlCommand {};
struct RawCommand {
  proto::Bytes payload;
};
struct SessionsCommand {};
// The peer_ip that tunnel's next visitors are announced with (any bytes: a
// hostile Edge's); absent: their real address again.
struct PeerIpCommand {
  std::string tunnel_id;
  std::optional<std::string> peer_ip;
};
struct UdpFloodCommand {
  std::string tunnel_id;
  std::uint32_t relays = 0;
  std::uint32_t peers = 0;
};

// PolicyUpdate, DrainReconnect and HeartbeatAck (`ack`: one the client did
// not ask for, so a test sees an acknowledgement without waiting for a
// heartbeat) go out as control messages.
using AdminCommand = std::variant<proto::PolicyUpdate, proto::DrainReconnect, proto::HeartbeatAck, DropCommand,
                                  CloseControlCommand, RawCommand, SessionsCommand, UdpFloodCommand, PeerIpCommand>;

// A reason of exactly "" is sent as a present, empty reason.
Result<AdminCommand> parse_admin_line(std::string_view line);

// Runs the command on every live session; returns the reply lines.
std::string run_admin_command(EdgeState& state, const AdminCommand& command);

boost::asio::awaitable<void> serve_admin(EdgeState& state, boost::asio::ip::tcp::acceptor& acceptor);

}  // namespace orvantis::dev_edge
