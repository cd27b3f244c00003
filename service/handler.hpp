#pragma once
// `orvantis service install | uninstall | status`.

#include "cli/args.hpp"
#include "platform/error.hpp"
#include "service/plan.hpp"

namespace orvantis::service {

// The text printed for a report.
std::string format_report(const ServiceReport& report, bool dry_run);

Status run_service_command(const cli::command::Service& command);

}  // namespace orvantis::service
