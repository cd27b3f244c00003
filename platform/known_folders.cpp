/*
 * Turns the optional folder lookups into plain paths, ending in ".", the working directory, when
 * neither the folder nor a home is known.
 */
#include "platform/known_folders.hpp"

namespace orvantis::platform {

std::filesystem::path roaming_base_or_fallback() {
  if (auto dir = roaming_app_data_dir()) return *dir;
  if (auto home = home_dir()) return *home / ".config";
  return ".";
}

std::filesystem::path local_base_or_fallback() {
  if (auto dir = local_app_data_dir()) return *dir;
  if (auto home = home_dir()) return *home / ".local" / "share";
  return ".";
}

}  // namespace orvantis::platform
