// newt as a Win32 child: overlapped pipes for its output, a waitable handle
// for its exit.
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/windows/object_handle.hpp>
// After asio, which wants winsock2.h before windows.h.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cwchar>
#include <random>
#include <utility>

#include "pangolin/newt_child.hpp"
#include "platform/atomic_file.hpp"
#include "platform/windows/wide.hpp"

namespace orvantis::pangolin {

namespace asio = boost::asio;

struct NewtProcess {
  asio::windows::object_handle handle;
  ~NewtProcess() {
    if (WaitForSingleObject(handle.native_handle(), 0) == WAIT_TIMEOUT) TerminateProcess(handle.native_handle(), 1);
  }
};

NewtChild::NewtChild(const asio::any_io_executor& ex) : out(ex), err(ex) {}
NewtChild::~NewtChild() = default;

namespace {

class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  Handle(Handle&& other) noexcept : h_(std::exchange(other.h_, nullptr)) {}
  Handle& operator=(Handle&& other) noexcept {
    std::swap(h_, other.h_);
    return *this;
  }
  ~Handle() {
    if (h_) CloseHandle(h_);
  }
  HANDLE get() const { return h_; }
  HANDLE release() { return std::exchange(h_, nullptr); }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  HANDLE h_ = nullptr;
};

Error last_error() { return platform::os_error(static_cast<int>(GetLastError())); }

// A leading '=' is part of the name: the hidden per-drive "=C:" entries.
std::wstring_view name_of(std::wstring_view entry) { return entry.substr(0, entry.find(L'=', 1)); }

// Windows variable names ignore case.
bool same_name(std::wstring_view a, std::wstring_view b) {
  return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
         CSTR_EQUAL;
}

// The inherited environment with newt's own variables replaced, as a UTF-16 block.
std::wstring environment_block(const control::NewtGrant& grant) {
  std::vector<std::wstring> ours;
  for (const auto& v : newt_variables(grant)) ours.push_back(platform::widen(v));
  std::wstring block;
  if (wchar_t* inherited = GetEnvironmentStringsW()) {
    for (const wchar_t* e = inherited; *e != L'\0'; e += std::wcslen(e) + 1) {
      const std::wstring_view entry(e);
      const bool replaced =
          std::any_of(ours.begin(), ours.end(), [&](const auto& v) { return same_name(name_of(entry), name_of(v)); });
      if (!replaced) block.append(entry).push_back(L'\0');
    }
    FreeEnvironmentStringsW(inherited);
  }
  for (const auto& v : ours) block.append(v).push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

struct Pipe {
  Handle read;   // ours, overlapped
  Handle write;  // newt's, inheritable
};

// CreatePipe cannot give an overlapped read end, which the asio pipe needs;
// a named pipe can. FILE_FLAG_FIRST_PIPE_INSTANCE refuses a name that someone
// else has taken first.
Result<Pipe> output_pipe(SECURITY_ATTRIBUTES& inheritable) {
  static std::atomic<unsigned> serial{0};
  std::random_device random;
  const std::wstring name = L"\\\\.\\pipe\\orvantis-newt-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                            std::to_wstring(serial++) + L"-" + std::to_wstring(random());
  Pipe pipe;
  pipe.read = Handle(CreateNamedPipeW(
      name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 8192, 8192, 0, nullptr));
  if (!pipe.read) return last_error();
  pipe.write =
      Handle(CreateFileW(name.c_str(), GENERIC_WRITE, 0, &inheritable, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!pipe.write) return last_error();
  return pipe;
}

// A job that kills its processes when its last handle closes. The program
// holds that handle until it ends, however it ends (a crash or TerminateProcess
// included), so newt never outlives it.
HANDLE kill_on_close_job() {
  static const HANDLE job = [] {
    HANDLE h = CreateJobObjectW(nullptr, nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (h != nullptr && !SetInformationJobObject(h, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
      CloseHandle(h);
      h = nullptr;
    }
    return h;
  }();
  return job;
}

// bInheritHandles with a handle list: newt gets its three standard handles and
// nothing else, not even handles that other threads make inheritable meanwhile.
Result<Handle> launch(const std::filesystem::path& exe, std::wstring environment, HANDLE in, HANDLE out, HANDLE err) {
  HANDLE inherited[] = {in, out, err};
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> storage(size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  if (!InitializeProcThreadAttributeList(attributes, 1, 0, &size)) return last_error();
  STARTUPINFOEXW info{};
  info.StartupInfo.cb = sizeof info;
  info.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  info.StartupInfo.hStdInput = in;
  info.StartupInfo.hStdOutput = out;
  info.StartupInfo.hStdError = err;
  info.lpAttributeList = attributes;
  std::wstring command_line = L"\"" + exe.native() + L"\"";
  PROCESS_INFORMATION process{};
  const bool started =
      UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited, nullptr,
                                nullptr) &&
      CreateProcessW(exe.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                     CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT | CREATE_SUSPENDED,
                     environment.data(), nullptr, &info.StartupInfo, &process);
  const DWORD error = started ? 0 : GetLastError();
  DeleteProcThreadAttributeList(attributes);
  if (!started) return platform::os_error(static_cast<int>(error));
  Handle child(process.hProcess);
  Handle thread(process.hThread);
  // Suspended until it is in the job, so that nothing it starts escapes it.
  const HANDLE job = kill_on_close_job();
  if (job == nullptr || !AssignProcessToJobObject(job, child.get())) {
    const Error failed = last_error();
    TerminateProcess(child.get(), 1);
    return failed;
  }
  ResumeThread(thread.get());
  return child;
}

// A handle the asio pipe refuses stays ours and is closed.
void hand_over(Handle& end, asio::readable_pipe& pipe) {
  boost::system::error_code ec;
  pipe.assign(end.get(), ec);
  if (!ec) end.release();
}

}  // namespace

Result<std::unique_ptr<NewtChild>> spawn_newt(const asio::any_io_executor& ex, const SupervisorConfig& config) {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle input(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!input) return last_error();
  auto out = output_pipe(inheritable);
  if (!out) return std::move(out).error();
  auto err = output_pipe(inheritable);
  if (!err) return std::move(err).error();
  auto process =
      launch(config.executable, environment_block(config.grant), input.get(), out->write.get(), err->write.get());
  if (!process) return std::move(process).error();
  // Our copies of the write ends close on return, so the reads end with newt.
  auto child = std::make_unique<NewtChild>(ex);
  child->process.reset(new NewtProcess{asio::windows::object_handle(ex, process->release())});
  hand_over(out->read, child->out);
  hand_over(err->read, child->err);
  return child;
}

asio::awaitable<Result<std::string>> wait_newt_exit(NewtChild& child) {
  auto& handle = child.process->handle;
  // An object_handle wait ignores per-operation cancellation, which the
  // "first of" waits rely on; cancelling the handle's waits does the same.
  auto state = co_await asio::this_coro::cancellation_state;
  auto slot = state.slot();
  if (slot.is_connected()) {
    slot.assign([&handle](asio::cancellation_type) {
      boost::system::error_code ignored;
      handle.cancel(ignored);
    });
  }
  boost::system::error_code ec;
  auto waiting = handle.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  co_await std::move(waiting);
  if (slot.is_connected()) slot.clear();
  // Bare: the supervisor's "lỗi theo dõi tiến trình newt: {}" already says what failed.
  if (ec) co_return Error(ec.message());
  DWORD code = 0;
  if (!GetExitCodeProcess(handle.native_handle(), &code)) co_return last_error();
  co_return describe_exit(static_cast<int>(code));
}

// A refusal (ERROR_ACCESS_DENIED once newt has exited) needs no action either.
void ask_newt_to_end(NewtChild& child) { TerminateProcess(child.process->handle.native_handle(), 1); }

void force_newt_end(NewtChild&) {}

// Codes with the high bit set are NTSTATUS values, known by their hex form (0xc0000005).
std::string describe_exit(int native_status) {
  const auto code = static_cast<unsigned long>(static_cast<DWORD>(native_status));
  if ((code & 0x80000000ul) == 0) return "exit code: " + std::to_string(code);
  char hex[16];
  std::snprintf(hex, sizeof hex, "%#010lx", code);
  return std::string("exit code: ") + hex;
}

}  // namespace orvantis::pangolin
