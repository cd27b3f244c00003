#include "platform/process_stats.hpp"

#include <windows.h>
#include <psapi.h>

#include <cstddef>
#include <memory>

namespace orvantis::platform {
namespace {

// FILETIME counts 100 ns steps.
std::uint64_t steps(FILETIME t) { return (std::uint64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime; }

// 1601-01-01 to 1970-01-01 in 100 ns steps.
constexpr std::uint64_t kUnixEpochSteps = 116444736000000000ull;

// SystemExtendedHandleInformation of NtQuerySystemInformation: every handle
// of the system with its owner's process id.
constexpr ULONG kExtendedHandleInformation = 64;
constexpr LONG kInfoLengthMismatch = static_cast<LONG>(0xC0000004);
constexpr ULONG kMaxHandleTable = 64u << 20;

struct HandleEntry {
  PVOID object;
  ULONG_PTR process_id;
  ULONG_PTR handle;
  ULONG granted_access;
  USHORT creator_back_trace_index;
  USHORT object_type_index;
  ULONG attributes;
  ULONG reserved;
};

struct HandleTable {
  ULONG_PTR count;
  ULONG_PTR reserved;
  HandleEntry entries[1];
};

using QuerySystemInformation = LONG(WINAPI*)(ULONG, PVOID, ULONG, PULONG);

// Our entries of the system's handle table, for where GetProcessHandleCount
// answers 0 (Wine implements only the table); nothing when it cannot be read.
std::optional<std::uint64_t> handles_in_system_table() {
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  const FARPROC found = ntdll ? ::GetProcAddress(ntdll, "NtQuerySystemInformation") : nullptr;
  if (!found) return std::nullopt;
  const auto query = reinterpret_cast<QuerySystemInformation>(reinterpret_cast<void (*)()>(found));
  for (ULONG size = 1u << 20; size <= kMaxHandleTable; size *= 2) {
    auto buffer = std::make_unique<ULONG_PTR[]>(size / sizeof(ULONG_PTR));
    ULONG needed = 0;
    const LONG status = query(kExtendedHandleInformation, buffer.get(), size, &needed);
    if (status == kInfoLengthMismatch) continue;
    if (status < 0) return std::nullopt;
    const auto* table = reinterpret_cast<const HandleTable*>(buffer.get());
    const ULONG_PTR fits = (size - offsetof(HandleTable, entries)) / sizeof(HandleEntry);
    const ULONG_PTR self = ::GetCurrentProcessId();
    std::uint64_t ours = 0;
    for (ULONG_PTR i = 0; i < table->count && i < fits; ++i) ours += table->entries[i].process_id == self;
    return ours;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> open_handles(HANDLE self) {
  DWORD handles = 0;
  // A live process always holds some handles: 0 means the count is not kept.
  if (::GetProcessHandleCount(self, &handles) && handles != 0) return handles;
  return handles_in_system_table();
}

}  // namespace

ProcessStats process_stats() {
  ProcessStats out;
  HANDLE self = ::GetCurrentProcess();
  PROCESS_MEMORY_COUNTERS memory{};
  if (::K32GetProcessMemoryInfo(self, &memory, sizeof memory)) out.resident_bytes = memory.WorkingSetSize;
  out.open_fds = open_handles(self);
  FILETIME created, exited, kernel, user;
  if (::GetProcessTimes(self, &created, &exited, &kernel, &user)) {
    out.cpu_seconds = double(steps(kernel) + steps(user)) / 1e7;
    if (steps(created) > kUnixEpochSteps) out.start_time = double(steps(created) - kUnixEpochSteps) / 1e7;
  }
  return out;
}

}  // namespace orvantis::platform
