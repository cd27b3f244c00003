#pragma once
// Runs one parsed subcommand to its end.

#include <boost/asio/awaitable.hpp>

#include <filesystem>

#include "cli/command_line.hpp"
#include "platform/error.hpp"

namespace orvantis::cli {

boost::asio::awaitable<Status> dispatch_command(Cli cli, std::filesystem::path creds_path);

}  // namespace orvantis::cli
