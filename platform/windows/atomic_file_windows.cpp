// Whole-file replacement on Windows: temporary file, flush, MoveFileExW.
#include <windows.h>

#include <cstring>
#include <random>
#include <sstream>
#include <system_error>

#include "platform/atomic_file.hpp"
#include "platform/windows/wide.hpp"

namespace orvantis::platform {
namespace {

// Puts two random numbers in hex behind the target's own file name, so "a.json" becomes something
// like ".a.json.5f3c09e171b2.tmp" and two writers of one target are unlikely to pick the same
// name.
std::wstring temp_name(const std::filesystem::path& target) {
  std::random_device rd;
  std::wostringstream name;
  name << L'.' << target.filename().wstring() << L'.' << std::hex << rd() << rd() << L".tmp";
  return name.str();
}

}  // namespace

// FormatMessageW allocates the text itself and stores its address through the pointer, hence the
// cast and the LocalFree, which accepts null when no text was found. System messages end in a line
// break, trimmed here so that the code can follow on the same line.
Error os_error(int code) {
  wchar_t* text = nullptr;
  const DWORD n =
      FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string message = n > 0 ? narrow(std::wstring_view(text, n)) : "error " + std::to_string(code);
  LocalFree(text);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' '))
    message.pop_back();
  return Error(message + " (os error " + std::to_string(code) + ")");
}

Error errno_error(int code) {
  return Error(std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")");
}

// Generic-category codes are errno values, and the same number means something else as a Win32
// code, so the category picks the lookup.
Error os_error(const std::error_code& code) {
  if (code.category() == std::generic_category()) return errno_error(code.value());
  return os_error(code.value());
}

namespace {
Status write_replacing(const std::filesystem::path& path, std::string_view content) {
  std::error_code ec;
  if (!path.parent_path().empty()) std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return os_error(ec);
  const auto dir = path.parent_path().empty() ? std::filesystem::path(L".") : path.parent_path();
  const auto temp = dir / temp_name(path);
  // CREATE_NEW fails if the name exists, so no existing file is ever overwritten here. Share mode
  // 0 keeps other openers out until the handle is closed.
  HANDLE file = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return os_error(static_cast<int>(GetLastError()));
  DWORD written = 0;
  // Empty content skips the write and still goes on to produce an empty target.
  BOOL ok = content.empty() || WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &written, nullptr);
  ok = ok && FlushFileBuffers(file);
  // Read before CloseHandle, which may change the thread's last error.
  const DWORD error = ok ? 0 : GetLastError();
  CloseHandle(file);
  // The handle has to be closed by now, since its share mode would block the move. The temporary
  // file lies in the target's directory, so this is a rename and readers see the old content or
  // the new, not a part.
  if (ok && MoveFileExW(temp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return {};
  // A zero error means that the write and flush worked and the move failed. Its code is fetched
  // before DeleteFileW can replace it.
  const DWORD final_error = error != 0 ? error : GetLastError();
  DeleteFileW(temp.c_str());
  return os_error(static_cast<int>(final_error));
}
}  // namespace

Status write_file_atomic(const std::filesystem::path& path, std::string_view content, bool /*owner_only*/) {
  // The per-user profile folders are already private to the user on Windows.
  Status written = write_replacing(path, content);
  if (!written) return file_write_error(path, written.error());
  return written;
}

}  // namespace orvantis::platform
