#pragma once
// The handshake half of a connection attempt (TCP, TLS 1.3, Yamux, control
// stream, ClientHello, first reply) and what it leaves for the session loop.

#include <map>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "client/connection.hpp"
#include "client/outcome.hpp"
#include "client/session_options.hpp"

namespace boost::asio::ssl {
class context;
}

namespace orvantis::client {

using HandshakeResult = std::variant<Connection, SessionOutcome>;

// Each failed step logs its one warning, with its cause, and ends in a
// Reconnect that carries the same cause.
boost::asio::awaitable<HandshakeResult> handshake(const SessionOptions& options, boost::asio::ssl::context& tls);

// Yamux, the control stream, the ClientHello of `options` and the Edge's first
// reply, unjudged and with nothing printed (`orvantis diagnose`). A failed
// step's error carries the same text as its log line.
boost::asio::awaitable<Result<std::pair<Connection, proto::ControlMessage>>> hello_round_trip(
    std::unique_ptr<net::ByteStream> stream, const SessionOptions& options);

// What the first reply means for the session: the tunnels it opened, or the end.
struct ReplyContext {
  const std::vector<proto::TunnelRequest>& requests;
  inspector::SessionStats* stats;
  const std::optional<std::string>& inspector_url;
  const std::map<std::string, config::Origin>* origins = nullptr;  // by config::origin_key
  const SignIns* sign_ins = nullptr;
};
// Judges the first control message; prints the banner on success.
HandshakeResult accept_reply(Connection conn, proto::ControlMessage reply, const ReplyContext& context);

// The heartbeat period for the Edge's interval: at least 5 s.
std::chrono::seconds heartbeat_period(std::uint16_t heartbeat_interval_secs);

}  // namespace orvantis::client
