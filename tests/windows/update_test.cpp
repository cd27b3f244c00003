// The update's swap on Windows: the executable being replaced is running.
#include <gtest/gtest.h>

#include "temp_dir.hpp"
#include "tests/support/test_paths.hpp"
#include "updater/swap.hpp"

#include <windows.h>

namespace orvantis::updater {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

struct Running {
  PROCESS_INFORMATION info{};
  explicit Running(const fs::path& exe) {
    // The stand-in runs until it is killed once it has these three.
    SetEnvironmentVariableW(L"PANGOLIN_ENDPOINT", L"https://pangolin.test");
    SetEnvironmentVariableW(L"NEWT_ID", L"id");
    SetEnvironmentVariableW(L"NEWT_SECRET", L"secret");
    STARTUPINFOW si{};
    si.cb = sizeof si;
    std::wstring command = L"\"" + exe.wstring() + L"\"";
    started = CreateProcessW(exe.c_str(), command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                             &si, &info);
  }
  ~Running() {
    if (!started) return;
    TerminateProcess(info.hProcess, 1);
    WaitForSingleObject(info.hProcess, INFINITE);
    CloseHandle(info.hProcess);
    CloseHandle(info.hThread);
  }
  bool alive() const { return started && WaitForSingleObject(info.hProcess, 0) == WAIT_TIMEOUT; }
  bool started = false;
};

TEST(WindowsSwap, ReplacesTheRunningExecutable) {
  TempDir dir;
  const fs::path target = dir / "orvantis.exe";
  fs::copy_file("Z:" + std::string(orvantis::testing::paths::newt_standin()), target);
  Running running(target);
  ASSERT_TRUE(running.started);
  Sleep(200);
  ASSERT_TRUE(running.alive());

  const fs::path fresh = dir.write("download.tmp", "new image");
  const Status swapped = swap_executable(fresh, target);
  ASSERT_TRUE(swapped) << swapped.error().message();
  EXPECT_EQ(TempDir::read(target), "new image");
  EXPECT_FALSE(fs::exists(fresh));
  EXPECT_TRUE(running.alive()) << "the running image is moved aside, never overwritten";
}

}  // namespace
}  // namespace orvantis::updater
