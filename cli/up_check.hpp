#pragma once
// `up --check`: the project file read and checked as `up` does before it
// connects, then its tunnels and the keys it ignores. Nothing connects and no
// credentials are read.

#include <string>

#include "cli/command_line.hpp"
#include "cli/tunnel_commands.hpp"
#include "config/project.hpp"
#include "platform/error.hpp"

namespace orvantis::cli {

// The report printed on success: the tunnels as a table, then the ignored keys.
std::string up_check_report(const std::string& file, const config::ProjectConfig& project, const TunnelPlan& plan);

Status run_up_check(const Cli& cli, const command::Up& args);

}  // namespace orvantis::cli
