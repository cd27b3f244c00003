// The carried newt on Windows: written under the local application data
// folder, started with the grant in its environment, and never outliving the
// program, even one that is killed.
#include <gtest/gtest.h>

#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "pangolin/newt_carried.hpp"
#include "pangolin/newt_child.hpp"
#include "pangolin/newt_embed.hpp"
#include "pangolin/newt_file.hpp"
#include "platform/known_folders.hpp"
#include "platform/windows/wide.hpp"
#include "../support/eventually.hpp"
#include "support.hpp"
#include "temp_dir.hpp"

#include <windows.h>
#include <tlhelp32.h>

namespace orvantis::testing {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Shared by both tests that start newt. The first of them looks for this endpoint and id word for
// word in newt's output, so a change here has to be made in that expected text too.
control::NewtGrant grant() {
  control::NewtGrant g;
  g.endpoint = "https://pangolin.test";
  g.newt_id = "newt-id-7";
  g.newt_secret = "s3cr3t-Xy";
  return g;
}

// A failure is recorded but does not stop the test: the caller gets an empty path and goes on, so
// expect a second failure at the step that uses it.
fs::path carried_newt() {
  auto path = run_sync(pangolin::ensure_newt_executable());
  EXPECT_TRUE(path) << path.error().message();
  return path ? *path : fs::path();
}

// Collects whole lines until the text contains `until` or a read fails, for instance because newt
// closed its end. Whatever was gathered by then is returned, so callers search the result
// themselves. The pipe is held by reference and must outlive the coroutine.
asio::awaitable<std::string> read_lines(asio::readable_pipe& pipe, std::string until) {
  asio::streambuf buffer;
  std::string text;
  boost::system::error_code ec;
  while (text.find(until) == std::string::npos && !ec) {
    const std::size_t n =
        co_await asio::async_read_until(pipe, buffer, '\n', asio::redirect_error(asio::use_awaitable, ec));
    // One read can bring in bytes beyond the newline. Only the n bytes up to and including it are
    // taken, and the rest stays in the buffer for the next round.
    text.append(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + static_cast<long>(n));
    buffer.consume(n);
  }
  co_return text;
}

bool process_alive(DWORD pid) {
  // A process that has ended can still be opened while somebody holds a handle to it, so opening
  // it proves nothing by itself. The wait with no time-out tells the two apart: it times out only
  // while the process is still running.
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (h == nullptr) return false;
  const bool alive = WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
  CloseHandle(h);
  return alive;
}

// Running processes of the image `name` started by `parent`.
std::vector<DWORD> processes_of(const std::wstring& name, DWORD parent) {
  std::vector<DWORD> pids;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  PROCESSENTRY32W entry{};
  // Process32FirstW fails unless the structure's size is filled in beforehand.
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
    // The parent check keeps out a newt that belongs to another program on the same machine. The
    // snapshot gives the bare file name, so `name` must come without folders.
    if (entry.th32ParentProcessID == parent && _wcsicmp(entry.szExeFile, name.c_str()) == 0 &&
        process_alive(entry.th32ProcessID))
      pids.push_back(entry.th32ProcessID);
  }
  CloseHandle(snapshot);
  return pids;
}

// A process ends some time after it is told to, so this polls for up to ten seconds instead of
// looking once.
bool eventually_gone(DWORD pid) {
  return eventually([&] { return !process_alive(pid); }, 10s);
}

TEST(WindowsCarriedNewt, IsWrittenUnderLocalAppDataWithItsVersionedName) {
  const fs::path local = *platform::local_app_data_dir();
  EXPECT_EQ(pangolin::newt_executable_path(), local / "Orvantis" / "bin" / "newt-1.20.0.exe");
  const fs::path written = carried_newt();
  EXPECT_EQ(written, pangolin::newt_executable_path());
  auto digest = pangolin::sha256_file_hex(written);
  ASSERT_TRUE(digest);
  EXPECT_EQ(*digest, pangolin::NEWT_SHA256);
}

TEST(WindowsNewtChild, GetsTheGrantInItsEnvironmentAndEndsWhenDropped) {
  const fs::path exe = carried_newt();
  asio::io_context io;
  auto child = pangolin::spawn_newt(io.get_executor(), {exe, grant()});
  ASSERT_TRUE(child) << child.error().message();
  std::string out;
  asio::co_spawn(io, read_lines((*child)->out, "Websocket connected"),
                 [&](std::exception_ptr, std::string text) { out = std::move(text); });
  io.run_for(20s);  // check-tests: allow fixed-sleep (a limit)
  EXPECT_NE(out.find("Connecting to endpoint https://pangolin.test as newt-id-7"), std::string::npos) << out;
  const auto newts = processes_of(exe.filename().wstring(), GetCurrentProcessId());
  ASSERT_EQ(newts.size(), 1u);
  *child = nullptr;
  EXPECT_TRUE(eventually_gone(newts.front()));
}

// A copy of this test program that starts newt, prints newt's process id and
// waits to be killed.
TEST(WindowsNewtChild, HelperHoldingNewt) {
  const char* out_file = std::getenv("ORV_NEWT_HOLDER_OUT");
  if (out_file == nullptr) GTEST_SKIP() << "run by DiesWithTheProgramEvenWhenItIsKilled";
  asio::io_context io;
  auto child = pangolin::spawn_newt(io.get_executor(), {carried_newt(), grant()});
  ASSERT_TRUE(child);
  std::string out;
  asio::co_spawn(io, read_lines((*child)->out, "Websocket connected"),
                 [&](std::exception_ptr, std::string text) { out = std::move(text); });
  io.run_for(20s);  // check-tests: allow fixed-sleep (a limit)
  ASSERT_NE(out.find("Websocket connected"), std::string::npos);
  std::ofstream(out_file) << "started\n";
  Sleep(INFINITE);  // check-tests: allow fixed-sleep (waits to be killed, which is the test)
}

// Starts the helper above in a second process, waits for its marker file, notes the id of the newt
// it started, then kills the helper and expects that newt to go as well.
TEST(WindowsNewtChild, DiesWithTheProgramEvenWhenItIsKilled) {
  TempDir dir;
  const fs::path marker = dir / "holder.txt";
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  SetEnvironmentVariableW(L"ORV_NEWT_HOLDER_OUT", marker.c_str());
  // CreateProcessW may write into its command line, which is why this is a modifiable string and
  // not a literal. The quotes keep a program path with spaces in one piece.
  std::wstring command = L"\"" + std::wstring(self) + L"\" --gtest_filter=WindowsNewtChild.HelperHoldingNewt";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION holder{};
  ASSERT_TRUE(
      CreateProcessW(self, command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &holder));
  // The helper received its copy of the environment when it was created. Clearing the variable
  // here keeps this process's own run of HelperHoldingNewt a skip.
  SetEnvironmentVariableW(L"ORV_NEWT_HOLDER_OUT", nullptr);
  ASSERT_TRUE(eventually([&] { return fs::exists(marker); }, 20s));
  const auto newts = processes_of(pangolin::newt_executable_path().filename().wstring(), holder.dwProcessId);
  ASSERT_EQ(newts.size(), 1u);
  EXPECT_TRUE(process_alive(newts.front()));
  // A terminated process runs no destructors, so the helper's `child` gets no chance to stop newt.
  TerminateProcess(holder.hProcess, 9);
  // TerminateProcess can return before the process is gone, so wait for the real end before
  // judging newt.
  WaitForSingleObject(holder.hProcess, INFINITE);
  CloseHandle(holder.hProcess);
  CloseHandle(holder.hThread);
  EXPECT_TRUE(eventually_gone(newts.front()));
}

}  // namespace
}  // namespace orvantis::testing
