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
void clear_connection_loop();
std::optional<boost::asio::any_io_executor> connection_loop();

// A strand on `ex`, or `ex` itself when it is the connection loop, whose one
// thread already runs its handlers one at a time. On a plain io_context
// executor the strand is built on that type rather than on the type-erased one:
// it then fits the erased executor's inline storage, so the handler-tracking
// copies Asio makes for every I/O operation allocate nothing.
boost::asio::any_io_executor make_task_strand(const boost::asio::any_io_executor& ex);

}  // namespace orvantis::platform
