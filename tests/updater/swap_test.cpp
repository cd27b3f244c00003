/*
 * Checks the last step of an update, in which swap_executable puts a downloaded file in the place
 * of the running executable. The old file is first moved to backup_path, then the new one is
 * renamed into its place, and the backup is removed on success or moved back on failure. The tests
 * block one of these moves at a time and check which content is left under the executable's name.
 * copy_exe_permissions is tested by itself.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>

#include "temp_dir.hpp"
#include "updater/swap.hpp"
#include "platform/atomic_file.hpp"

namespace orvantis::updater {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

TEST(Swap, ReplacesTheExecutableAndDropsTheBackup) {
  TempDir dir;
  const auto exe = dir.write("orvantis", "old");
  const auto fresh = dir.write(".new.tmp", "new");
  // A backup left by an earlier update must not stop this one, and it has to be gone afterwards
  // too.
  dir.write("orvantis.old", "stale backup");
  ASSERT_TRUE(swap_executable(fresh, exe));
  EXPECT_EQ(TempDir::read(exe), "new");
  EXPECT_FALSE(fs::exists(backup_path(exe)));
  EXPECT_FALSE(fs::exists(fresh));

  // Nothing to move aside: the new file simply lands.
  const auto other = dir.write(".other.tmp", "first");
  ASSERT_TRUE(swap_executable(other, dir / "absent"));
  EXPECT_EQ(TempDir::read(dir / "absent"), "first");
}

TEST(Swap, OldExecutableThatCannotMoveStaysInPlace) {
  TempDir dir;
  const auto exe = dir.write("orvantis", "old");
  const auto fresh = dir.write(".new.tmp", "new");
  dir.write("orvantis.old/blocker", "x");  // a folder in the way of the backup
  auto status = swap_executable(fresh, exe);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message().rfind(
                "Không thể đổi tên tệp thực thi cũ '" + exe.string() + "' (kiểm tra quyền ghi / sudo): ", 0),
            0u)
      << status.error().message();
  EXPECT_EQ(TempDir::read(exe), "old");
}

TEST(Swap, NewExecutableThatCannotLandRollsBack) {
  TempDir dir;
  const auto exe = dir.write("orvantis", "old");
  // The new file does not exist, so the step that fails is the one after the old executable has
  // been moved aside. It must be back under its own name, with no backup left.
  auto status = swap_executable(dir / "vanished.tmp", exe);
  ASSERT_FALSE(status);
#ifdef _WIN32
  const std::string not_found = platform::os_error(2).message();  // ERROR_FILE_NOT_FOUND, in the system's words
#else
  const std::string not_found = "No such file or directory (os error 2)";
#endif
  EXPECT_EQ(status.error().message(), "Không thể kích hoạt tệp thực thi mới '" + exe.string() + "': " + not_found);
  EXPECT_EQ(TempDir::read(exe), "old");
  EXPECT_FALSE(fs::exists(backup_path(exe)));
}

// The child exits with 0 only if the swap is refused, the old content is intact and the new file
// has been removed.
TEST(SwapDeathTest, NoSwapStartsOnceTheProcessIsEnding) {
  TempDir dir;
  const auto exe = dir.write("orvantis", "old");
  const auto fresh = dir.write(".new.tmp", "new");
  // In a child process: the hold lasts for the rest of the process.
  EXPECT_EXIT(
      {
        hold_executable_swaps();
        const bool refused = !swap_executable(fresh, exe);
        std::_Exit(refused && TempDir::read(exe) == "old" && !fs::exists(fresh) ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(Swap, NewFileTakesThePermissionsOfTheOld) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows executables have no permission bits to copy";
#endif
  TempDir dir;
  const auto exe = dir.write("orvantis", "old");
  const auto fresh = dir.write(".new.tmp", "new");
  fs::permissions(exe, fs::perms(0750), fs::perm_options::replace);
  // Starts from a different mode, so the 0750 expected below can only come from the copy.
  fs::permissions(fresh, fs::perms(0600), fs::perm_options::replace);
  ASSERT_TRUE(copy_exe_permissions(fresh, exe));
  EXPECT_EQ(fs::status(fresh).permissions(), fs::perms(0750));
  // With no old file to copy from, the mode becomes 0755, so the new program can still be run.
  ASSERT_TRUE(copy_exe_permissions(fresh, dir / "missing"));
  EXPECT_EQ(fs::status(fresh).permissions(), fs::perms(0755));
}

}  // namespace
}  // namespace orvantis::updater
