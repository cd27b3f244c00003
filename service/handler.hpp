#pragma once
// `orvantis service install | uninstall | status`.

#include <filesystem>

#include "platform/error.hpp"
#include "service/plan.hpp"

namespace orvantis::service {

// One action of the subcommand, as the command line gave it.
struct ServiceRequest {
  Action action = Action::Status;
  std::filesystem::path config;
  bool dry_run = false;
};

// The text printed for a report.
std::string format_report(const ServiceReport& report, bool dry_run);

// Plans the action and prints its report.
Status run_service_command(const ServiceRequest& request);

}  // namespace orvantis::service
