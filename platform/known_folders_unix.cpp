/*
 * Finds the per-user folders from environment variables first, then from the home folder, which
 * itself falls back to the password database.
 */
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/known_folders.hpp"

namespace orvantis::platform {
namespace {

// XDG says relative values are invalid and must be ignored.
std::optional<std::filesystem::path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  // A variable set to nothing counts as unset.
  if (value == nullptr || *value == '\0') return std::nullopt;
  std::filesystem::path p(value);
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

}  // namespace

std::optional<std::filesystem::path> home_dir() {
  if (auto home = absolute_env("HOME")) return home;
  // Reached when HOME is unset, empty or relative. The result is copied into a path because
  // getpwuid returns storage that later calls may overwrite.
  if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr && *pw->pw_dir)
    return std::filesystem::path(pw->pw_dir);
  return std::nullopt;
}

std::optional<std::filesystem::path> roaming_app_data_dir() {
  if (auto dir = absolute_env("XDG_CONFIG_HOME")) return dir;
  if (auto home = home_dir()) return *home / ".config";
  return std::nullopt;
}

std::optional<std::filesystem::path> local_app_data_dir() {
  if (auto dir = absolute_env("XDG_DATA_HOME")) return dir;
  if (auto home = home_dir()) return *home / ".local" / "share";
  return std::nullopt;
}

}  // namespace orvantis::platform
