#pragma once
// An established Edge connection, after its ServerHello.

#include <chrono>
#include <memory>

#include "client/in_flight.hpp"
#include "client/mux_io.hpp"
#include "client/route_table.hpp"
#include "client/stream_slots.hpp"
#include "mux/session.hpp"
#include "proto/frame_io.hpp"

namespace boost::asio::ssl {
class context;
}

namespace orvantis::client {

// It ends when the last copy of `session` goes (or at session.close()).
struct Connection {
  mux::Session session;
  std::unique_ptr<MuxReadAdapter> control;  // the read half
  mux::Stream control_writer;               // the write half
  proto::FrameReader reader;                // keeps a partly read control frame
  std::shared_ptr<RouteTable> routes;
  std::shared_ptr<StreamSlots> slots;  // the visitors' streams, watched for progress
  std::chrono::seconds heartbeat{5};
  std::shared_ptr<InFlight> in_flight = std::make_shared<InFlight>();  // stream tasks still running
  boost::asio::ssl::context* tls = nullptr;                            // for a replacement after a reload

  // Why a step on the connection failed: the connection's own end (a protocol
  // error, a lost transport) when it has ended, else the step's error.
  Error failure(Error step_error) const {
    if (auto ended = session.error()) return *ended;
    return step_error;
  }
};

}  // namespace orvantis::client
