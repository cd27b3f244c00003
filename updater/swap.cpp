/*
 * Replaces the executable by renaming the old one to a backup and the new one into its place,
 * undoing the first rename if the second fails. One mutex covers the whole exchange and the flag
 * that forbids it. hold_executable_swaps therefore waits for a running exchange, and every later
 * one is turned away.
 */
#include "updater/swap.hpp"

#include <mutex>

#include "platform/atomic_file.hpp"
#include "platform/files.hpp"
#include "platform/path_text.hpp"

namespace orvantis::updater {
namespace fs = std::filesystem;
namespace {

std::mutex swap_mutex;
bool swaps_held = false;  // guarded by swap_mutex

}  // namespace

fs::path backup_path(const fs::path& target) {
  // Appending keeps the extension: "orvantis.exe" becomes "orvantis.exe.old", not "orvantis.old".
  fs::path backup = target;
  backup += ".old";
  return backup;
}

Status swap_executable(const fs::path& new_file, const fs::path& target) {
  std::lock_guard lock(swap_mutex);
  std::error_code ignored;
  if (swaps_held) {
    fs::remove(new_file, ignored);
    return Error("Chương trình đang kết thúc, bỏ qua việc thay tệp thực thi '" + platform::path_to_utf8(target) + "'");
  }
  const fs::path backup = backup_path(target);
  // Clears a backup left by an earlier run, so that its name is free for the rename below.
  fs::remove(backup, ignored);
  // symlink_status looks at the entry itself, so a dangling link is moved aside too. With nothing
  // at the target, the new file simply lands there.
  if (fs::exists(fs::symlink_status(target, ignored))) {
    if (Status moved = platform::rename_file(target, backup); !moved)
      return Error("Không thể đổi tên tệp thực thi cũ '" + platform::path_to_utf8(target) +
                   "' (kiểm tra quyền ghi / sudo): " + moved.error().message());
  }
  if (Status landed = platform::rename_file(new_file, target); !landed) {
    // The result is dropped because the failed landing is the error worth reporting.
    if (fs::exists(fs::symlink_status(backup, ignored))) (void)platform::rename_file(backup, target);
    fs::remove(new_file, ignored);
    return Error("Không thể kích hoạt tệp thực thi mới '" + platform::path_to_utf8(target) +
                 "': " + landed.error().message());
  }
  // A running Windows image cannot be deleted; the next start removes it.
  fs::remove(backup, ignored);
  return {};
}

void hold_executable_swaps() {
  std::lock_guard lock(swap_mutex);
  swaps_held = true;
}

Status copy_exe_permissions(const fs::path& new_file, const fs::path& target) {
#ifdef _WIN32
  (void)new_file;
  (void)target;
  return {};
#else
  std::error_code ec;
  const auto status = fs::status(target, ec);
  const auto perms = ec ? fs::perms(0755) : status.permissions();
  // This call sets `ec` afresh, so a failed status lookup above only leads to the 0755 fallback
  // and is not reported.
  fs::permissions(new_file, perms, fs::perm_options::replace, ec);
  if (ec) return platform::os_error(ec);
  return {};
#endif
}

}  // namespace orvantis::updater
