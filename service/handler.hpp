#pragma once
// `orvantis service install | uninstall | status`.

#include <filesystem>
#include <optional>
#include <string>

#include "platform/error.hpp"
#include "service/plan.hpp"

namespace orvantis::service {

// One action of the subcommand, as the command line gave it.
struct ServiceRequest {
  Action action = Action::Status;
  std::filesystem::path config;
  bool dry_run = false;
  std::optional<std::string> token;                 // --token / ORVANTIS_TOKEN: saved for the service
  std::optional<std::filesystem::path> token_file;  // --token-file: handed on as it is
  std::filesystem::path creds_path;                 // the saved token goes beside it
};

// Where `service install --token` keeps the token for the service.
std::filesystem::path saved_token_path(const std::filesystem::path& creds_path);

// The text printed for a report.
std::string format_report(const ServiceReport& report, bool dry_run);

// Plans the action and prints its report.
Status run_service_command(const ServiceRequest& request);

}  // namespace orvantis::service
