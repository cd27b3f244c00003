#pragma once
// The event loop that carries the Edge connection. The process runtime gives
// the connection a loop and thread of its own: the multiplexer, the control
// loop and every stream of one connection hand work to each other constantly,
// and waking another thread for each hand-off costs more than the parallelism
// gains (about a third of the CPU per proxied request).

#include <boost/asio/any_io_executor.hpp>

#include <optional>

namespace orvantis::platform {

// Set once by the process runtime; unset (tests, embedded use) means the
// connection runs wherever its caller runs.
void set_connection_loop(boost::asio::any_io_executor loop);
std::optional<boost::asio::any_io_executor> connection_loop();

}  // namespace orvantis::platform
