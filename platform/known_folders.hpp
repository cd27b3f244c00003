#pragma once
// Per-user folders. Each returns nothing when the platform cannot tell.

#include <filesystem>
#include <optional>

namespace orvantis::platform {

// Roaming application data (Windows FOLDERID_RoamingAppData; elsewhere
// $XDG_CONFIG_HOME, else ~/.config).
std::optional<std::filesystem::path> roaming_app_data_dir();
// Local application data (Windows FOLDERID_LocalAppData; elsewhere
// $XDG_DATA_HOME, else ~/.local/share).
std::optional<std::filesystem::path> local_app_data_dir();
// The user's profile (home) folder.
std::optional<std::filesystem::path> home_dir();

// The Overview's fallback chains.
std::filesystem::path roaming_base_or_fallback();  // roaming, else home/.config, else "."
std::filesystem::path local_base_or_fallback();    // local, else home/.local/share, else "."

}  // namespace orvantis::platform
