#pragma once
// Writes, removes or looks for the files that run the program in the
// background, and says what it did.

#include <filesystem>
#include <optional>
#include <string>

#include "platform/error.hpp"
#include "service/layout.hpp"

namespace orvantis::service {

enum class Action { Install, Uninstall, Status };

struct ServiceReport {
  std::string kind;
  std::string message;
  std::filesystem::path path;          // the primary file
  std::optional<std::string> preview;  // install --dry-run only
};

// Overrides for tests; the command leaves both unset.
struct PlanHooks {
  std::optional<std::filesystem::path> executable;
  std::optional<Manager> manager;
};

// The token the service reads from a file: `file` goes into the service's
// command line; `save`, when set, is written there first (owner only).
struct ServiceToken {
  std::filesystem::path file;
  std::optional<std::string> save;
};

Result<ServiceReport> plan_service(Action action, const std::filesystem::path& config_path, bool dry_run,
                                   const std::optional<std::filesystem::path>& folder_override,
                                   const PlanHooks& hooks = {}, const std::optional<ServiceToken>& token = {});

}  // namespace orvantis::service
