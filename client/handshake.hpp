#pragma once
// The handshake half of a connection attempt and what it leaves for the loop.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <variant>

#include "client/mux_io.hpp"
#include "client/route_table.hpp"
#include "client/session.hpp"
#include "mux/driver.hpp"
#include "proto/frame_io.hpp"

namespace orvantis::client {

// An established connection, after a ServerHello.
struct Connection {
  mux::Session session;
  mux::DriverQueues queues;
  Signal stop;  // raised when this connection must end
  std::unique_ptr<MuxReadAdapter> control;  // the read half
  mux::Stream control_writer;               // the write half
  proto::FrameReader reader;  // keeps a partly read control frame
  std::shared_ptr<RouteTable> routes;
  std::chrono::seconds heartbeat{5};
};

using HandshakeResult = std::variant<Connection, SessionOutcome>;

boost::asio::awaitable<HandshakeResult> handshake(const SessionOptions& options, boost::asio::ssl::context& tls);

// Judges the first control message; prints the banner on success.
HandshakeResult accept_reply(Connection conn, proto::ControlMessage reply, const SessionOptions& options);

}  // namespace orvantis::client
