#pragma once
// The `update` subcommand.

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

#include "platform/error.hpp"

namespace orvantis::updater {

struct UpdateRequest {
  bool check = false;
  bool force = false;
  bool json = false;
  std::optional<std::string> base_url;
};

// Prints the outcome on standard output; errors go back to the dispatcher as they are.
boost::asio::awaitable<Status> run_update_command(UpdateRequest request);

}  // namespace orvantis::updater
