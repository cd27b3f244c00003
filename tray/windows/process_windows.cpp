/*
 * Launches child processes with no console window and finds the path of the running program. Both
 * launch routes go through start(), which makes one command line of the arguments; they differ in
 * handle inheritance and in what follows. The capturing route gives the child a pipe for each
 * output and NUL as input, drains both pipes and then collects the exit code. The detached route
 * passes on no handles and returns once the process exists.
 */
#include "tray/windows/process_windows.hpp"

#include <thread>

#include "platform/atomic_file.hpp"
#include "platform/command_line.hpp"
#include "platform/windows/wide.hpp"

namespace orvantis::tray {
namespace {

struct Handle {
  HANDLE h = nullptr;
  ~Handle() {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};

// A failed read counts as the end, because ReadFile fails with a broken pipe once the last write
// end is closed.
std::string read_all(HANDLE pipe) {
  std::string out;
  char buf[4096];
  DWORD got = 0;
  while (ReadFile(pipe, buf, sizeof(buf), &got, nullptr) && got > 0) out.append(buf, got);
  return out;
}

Status start(const std::vector<std::string>& argv, STARTUPINFOW& si, BOOL inherit, PROCESS_INFORMATION& pi) {
  // A named local, since CreateProcessW may write into the command line it is given.
  std::wstring line = platform::widen(platform::windows_command_line(argv));
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, inherit, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi))
    return platform::os_error(static_cast<int>(GetLastError()));
  return {};
}

}  // namespace

Result<Captured> run_captured(const std::vector<std::string>& argv) {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle out_read, out_write, err_read, err_write, null_in;
  if (!CreatePipe(&out_read.h, &out_write.h, &inheritable, 0) ||
      !CreatePipe(&err_read.h, &err_write.h, &inheritable, 0))
    return platform::os_error(static_cast<int>(GetLastError()));
  // Only the child's ends are inherited.
  SetHandleInformation(out_read.h, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(err_read.h, HANDLE_FLAG_INHERIT, 0);
  null_in.h =
      CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING, 0, nullptr);

  STARTUPINFOW si{};
  si.cb = sizeof(si);
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = null_in.h;
  si.hStdOutput = out_write.h;
  si.hStdError = err_write.h;
  PROCESS_INFORMATION pi{};
  if (auto started = start(argv, si, TRUE, pi); !started) return std::move(started).error();
  Handle process{pi.hProcess}, thread{pi.hThread};
  // Our copies of the write ends go, so the reads end when the child exits.
  CloseHandle(out_write.h);
  // Cleared so that the destructor does not close the same handle value again.
  out_write.h = nullptr;
  CloseHandle(err_write.h);
  err_write.h = nullptr;

  Captured result;
  // Both pipes are drained at once: a child blocked on a full stderr pipe would never close
  // stdout, and the read below would not end.
  std::thread err_reader([&] { result.err = read_all(err_read.h); });
  result.out = read_all(out_read.h);
  err_reader.join();
  WaitForSingleObject(process.h, INFINITE);
  GetExitCodeProcess(process.h, &result.exit_code);
  return result;
}

Status spawn_detached(const std::vector<std::string>& argv) {
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  if (auto started = start(argv, si, FALSE, pi); !started) return started;
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return {};
}

Result<std::string> current_executable() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return platform::os_error(static_cast<int>(GetLastError()));
    // A path that does not fit fills the buffer and returns its size, so only a smaller n proves
    // it whole. The buffer grows from 260 to 520, then 1040.
    if (n < path.size()) {
      path.resize(n);
      return platform::narrow(path);
    }
    path.resize(path.size() * 2);
  }
}

}  // namespace orvantis::tray
