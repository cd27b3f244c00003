#pragma once
// Putting a downloaded executable in place of the running one by two renames,
// so the running image is moved aside, never overwritten.

#include <filesystem>

#include "platform/error.hpp"

namespace orvantis::updater {

// `target` with ".old" appended to its file name.
std::filesystem::path backup_path(const std::filesystem::path& target);

// On failure the old executable is back at `target` and `new_file` is gone.
Status swap_executable(const std::filesystem::path& new_file, const std::filesystem::path& target);

// Waits for a swap under way to finish and lets no new one begin. Called as the
// process ends: a background update must not be cut off between its two renames.
void hold_executable_swaps();

// Gives `new_file` the permission bits of `target` (0755 when it has none to copy).
Status copy_exe_permissions(const std::filesystem::path& new_file, const std::filesystem::path& target);

}  // namespace orvantis::updater
