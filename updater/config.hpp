#pragma once
// What one update run works with, built from the command line, the environment
// and the build itself.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace orvantis::updater {

struct UpdaterConfig {
  std::string base_url;
  std::string current_version;
  std::string os;
  std::string arch;
  std::filesystem::path current_exe;
  std::optional<std::string> git_sha;
  bool check_only = false;
  bool force = false;
};

// An environment lookup: nothing when unset (or not valid UTF-8).
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
std::optional<std::string> process_env(const char* name);

// The option, else ORVANTIS_UPDATE_URL, else ORVANTIS_BASE_URL; trimmed; blank
// means the default server.
std::string resolve_base_url(const std::optional<std::string>& option, const EnvLookup& env);

// The running executable as the system reports it.
Result<std::filesystem::path> current_exe_path();

Result<UpdaterConfig> build_updater_config(const std::optional<std::string>& base_url, bool check_only, bool force);

// Plain http would let anyone on the path swap the build and its digest alike;
// only loopback hosts (test servers) may use it.
Status check_base_url_safe(std::string_view base_url);

}  // namespace orvantis::updater
