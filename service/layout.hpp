#pragma once
// What each service manager gets: its name, its files and the hint that tells
// the user how to activate them.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvantis::service {

enum class Manager { WindowsTask, SystemdUser, Launchd };

// The manager of the platform this program was built for.
Manager native_manager();

struct ServiceFile {
  std::filesystem::path path;
  std::string text;
};

struct Layout {
  std::string kind;
  std::string install_hint;
  std::vector<ServiceFile> files;  // the first one is the primary file
};

// Where the manager's files live for the current user ("." when unknown).
std::filesystem::path default_folder(Manager manager);

Layout layout_for(Manager manager, const std::filesystem::path& folder, std::string_view executable,
                  std::string_view config, std::string_view token_file = {});

// The running executable, when the system can tell.
std::optional<std::filesystem::path> current_executable();

}  // namespace orvantis::service
