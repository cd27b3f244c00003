#pragma once
// The tray mode: `orvantis tray`, or `orvantis` alone when logged in.
// Windows shows a notification-area icon; elsewhere the same worker runs
// headless and prints each state change as one line, until Ctrl+C.

#include <boost/asio/awaitable.hpp>

#include "config/credentials.hpp"
#include "platform/error.hpp"

namespace orvantis::tray {

boost::asio::awaitable<Status> run_tray(config::ControlAuth auth);

}  // namespace orvantis::tray
