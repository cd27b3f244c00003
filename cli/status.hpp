#pragma once
// `orvantis status`: what a running client serves, read from its local API.

#include <boost/asio/awaitable.hpp>

#include <string>

#include "cli/command_line.hpp"
#include "platform/error.hpp"

namespace orvantis::cli {

// The report from the API's two answers (/api/tunnels and /metrics), as text or JSON.
Result<std::string> status_report(const std::string& tunnels_json, const std::string& metrics_text, bool json);

boost::asio::awaitable<Status> run_status(const command::Status& args);

}  // namespace orvantis::cli
