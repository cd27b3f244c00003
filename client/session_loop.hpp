#pragma once
// The life of an established connection: control messages, heartbeats, the
// streams the Edge opens, until the connection ends or shutdown.

#include <boost/asio/awaitable.hpp>

#include "client/connection.hpp"
#include "client/outcome.hpp"
#include "client/session_options.hpp"

namespace orvantis::client {

struct Handover {
  Connection conn;
  SessionOptions options;
};

// Leaving it closes the connection (a replaced one once its streams are done); streams already handed to their tasks
// stay with them and fail once the connection is gone.
boost::asio::awaitable<SessionOutcome> run_loop(Connection& conn, const SessionOptions& options);

}  // namespace orvantis::client
