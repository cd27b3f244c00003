// The update's swap on Windows: the executable being replaced is running.
#include <gtest/gtest.h>

#include "temp_dir.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/test_paths.hpp"
#include "updater/swap.hpp"

#include <windows.h>

namespace orvantis::updater {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// The stand-in, its output in `out`.
struct Running {
  PROCESS_INFORMATION info{};
  // Starts `exe` with both output streams going to `out`. If the file or the process cannot be
  // created, `started` stays false, and the destructor and alive() then leave the empty handles
  // alone.
  Running(const fs::path& exe, const fs::path& out) {
    // The stand-in runs until it is killed once it has these three.
    SetEnvironmentVariableW(L"PANGOLIN_ENDPOINT", L"https://pangolin.test");
    // These are set in the test's own environment, and the child inherits them because
    // CreateProcessW is given no environment block.
    SetEnvironmentVariableW(L"NEWT_ID", L"id");
    SetEnvironmentVariableW(L"NEWT_SECRET", L"secret");
    // The TRUE makes the log handle inheritable. CreateProcessW must also be told to pass handles
    // on, or the child would have no output.
    SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
    // Sharing for reading and writing lets the test read the log while the child still has it
    // open.
    HANDLE log = CreateFileW(out.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherited, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (log == INVALID_HANDLE_VALUE) return;
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = log;
    si.hStdError = log;
    std::wstring command = L"\"" + exe.wstring() + L"\"";
    started = CreateProcessW(exe.c_str(), command.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr,
                             &si, &info);
    // The child holds its own copy of the handle by now.
    CloseHandle(log);
  }
  // Waits for the real end, because Windows does not delete the file of a running program. The
  // test declares its TempDir first, so the folder is removed after this has run.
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
  const fs::path out = dir / "stand-in.out";
  Running running(target, out);
  ASSERT_TRUE(running.started);
  // Up and past its checks: it has printed its last start-up line.
  ASSERT_TRUE(orvantis::testing::eventually(
      [&] { return TempDir::read(out).find("Websocket connected") != std::string::npos; }));
  ASSERT_TRUE(running.alive());

  // Plain text is enough as the new image, since the test only compares bytes and does not start
  // it.
  const fs::path fresh = dir.write("download.tmp", "new image");
  const Status swapped = swap_executable(fresh, target);
  ASSERT_TRUE(swapped) << swapped.error().message();
  EXPECT_EQ(TempDir::read(target), "new image");
  // The downloaded file must be used up by the swap, with no second copy left beside the target.
  EXPECT_FALSE(fs::exists(fresh));
  EXPECT_TRUE(running.alive()) << "the running image is moved aside, never overwritten";
}

}  // namespace
}  // namespace orvantis::updater
