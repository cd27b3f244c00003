#pragma once
// The handshake half of a connection attempt and what it leaves for the loop.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <variant>

#include "client/mux_io.hpp"
#include "client/route_table.hpp"
#include "client/session.hpp"
#include "mux/session.hpp"
#include "proto/frame_io.hpp"

namespace orvantis::client {

// An established connection, after a ServerHello. It ends when the last copy
// of `session` goes (or at session.close()).
struct Connection {
  mux::Session session;
  std::unique_ptr<MuxReadAdapter> control;  // the read half
  mux::Stream control_writer;               // the write half
  proto::FrameReader reader;                // keeps a partly read control frame
  std::shared_ptr<RouteTable> routes;
  std::chrono::seconds heartbeat{5};
};

using HandshakeResult = std::variant<Connection, SessionOutcome>;

// Why a step on the connection failed: the connection's own end (a protocol
// error, a lost transport) when it has ended, else the step's error.
std::string failure_text(const Connection& conn, std::string step_error);

boost::asio::awaitable<HandshakeResult> handshake(const SessionOptions& options, boost::asio::ssl::context& tls);

// Judges the first control message; prints the banner on success.
HandshakeResult accept_reply(Connection conn, proto::ControlMessage reply, const SessionOptions& options);

}  // namespace orvantis::client
