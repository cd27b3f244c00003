#include "platform/process_stats.hpp"

#include <windows.h>
#include <psapi.h>

namespace orvantis::platform {
namespace {

// FILETIME counts 100 ns steps.
std::uint64_t steps(FILETIME t) { return (std::uint64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime; }

// 1601-01-01 to 1970-01-01 in 100 ns steps.
constexpr std::uint64_t kUnixEpochSteps = 116444736000000000ull;

}  // namespace

ProcessStats process_stats() {
  ProcessStats out;
  HANDLE self = ::GetCurrentProcess();
  PROCESS_MEMORY_COUNTERS memory{};
  if (::K32GetProcessMemoryInfo(self, &memory, sizeof memory)) out.resident_bytes = memory.WorkingSetSize;
  DWORD handles = 0;
  if (::GetProcessHandleCount(self, &handles)) out.open_fds = handles;
  FILETIME created, exited, kernel, user;
  if (::GetProcessTimes(self, &created, &exited, &kernel, &user)) {
    out.cpu_seconds = double(steps(kernel) + steps(user)) / 1e7;
    if (steps(created) > kUnixEpochSteps) out.start_time = double(steps(created) - kUnixEpochSteps) / 1e7;
  }
  return out;
}

}  // namespace orvantis::platform
