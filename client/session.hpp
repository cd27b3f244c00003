#pragma once
// One Edge session: connect, hello, keep alive, forward streams, and reconnect
// with back-off until Ctrl+C or a fatal rejection.

#include <boost/asio/awaitable.hpp>

#include "client/outcome.hpp"
#include "client/session_options.hpp"
#include "platform/clock.hpp"
#include "platform/error.hpp"

namespace boost::asio::ssl {
class context;
}

namespace orvantis::client {

// One attempt: the handshake, then the session loop until the connection ends.
boost::asio::awaitable<SessionOutcome> connect_once(const SessionOptions& options, boost::asio::ssl::context& tls);

// Connects, serves and reconnects until shutdown or a fatal error (a ClientHello
// too large for one frame is one, found before connecting).
// `clock` times the waits between attempts; tests pass a fake one.
boost::asio::awaitable<Status> run_session(SessionOptions options, platform::Clock clock);

}  // namespace orvantis::client
