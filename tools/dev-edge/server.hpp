#pragma once
// The dev Edge process: listeners, sessions and the admin interface on one
// single-threaded io_context, so sessions share state without locks.

#include <boost/asio/io_context.hpp>

#include "platform/error.hpp"
#include "tools/dev-edge/options.hpp"

namespace orvantis::dev_edge {

// Runs until SIGINT or SIGTERM. Prints the listening lines, then "ready".
Status run_server(const Options& options);

}  // namespace orvantis::dev_edge
