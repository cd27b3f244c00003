#include <fcntl.h>
#include <io.h>

#include <string>
#include <utility>

#include "platform/beneath.hpp"

#include <windows.h>

namespace orvantis::platform {
namespace {

namespace fs = std::filesystem;

class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
  }
  HANDLE get() const { return h_; }
  HANDLE release() { return std::exchange(h_, INVALID_HANDLE_VALUE); }

 private:
  HANDLE h_;
};

// Where the handle really is, every junction and link followed ("\\?\C:\...").
std::wstring final_path(HANDLE h) {
  std::wstring out(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetFinalPathNameByHandleW(h, out.data(), static_cast<DWORD>(out.size()), FILE_NAME_NORMALIZED);
    if (n == 0) return {};
    if (n < out.size()) {
      out.resize(n);
      return out;
    }
    out.resize(n + 1);
  }
}

std::wstring lower(std::wstring text) {
  if (!text.empty()) CharLowerBuffW(text.data(), static_cast<DWORD>(text.size()));
  return text;
}

HANDLE open_handle(const fs::path& path, DWORD flags) {
  return CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                     OPEN_EXISTING, flags, nullptr);
}

}  // namespace

FileHandle open_beneath(const fs::path& root, const fs::path& relative) {
  if (relative.empty() || relative.is_absolute() || !relative.has_filename()) return nullptr;
  const Handle folder(open_handle(root, FILE_FLAG_BACKUP_SEMANTICS));
  if (folder.get() == INVALID_HANDLE_VALUE) return nullptr;
  Handle file(open_handle(root / relative, FILE_ATTRIBUTE_NORMAL));
  if (file.get() == INVALID_HANDLE_VALUE || GetFileType(file.get()) != FILE_TYPE_DISK) return nullptr;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(file.get(), &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
    return nullptr;
  // The file opened must be the one checked: under the folder, whatever a
  // junction or link swapped in meanwhile made of the name.
  const std::wstring base = lower(final_path(folder.get()));
  const std::wstring real = lower(final_path(file.get()));
  if (base.empty() || real.size() <= base.size() + 1 || real.compare(0, base.size(), base) != 0 ||
      (real[base.size()] != L'\\' && !base.ends_with(L'\\')))
    return nullptr;
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(file.get()), _O_RDONLY | _O_BINARY);
  if (fd < 0) return nullptr;
  file.release();
  std::FILE* stream = _fdopen(fd, "rb");
  if (!stream) {
    _close(fd);
    return nullptr;
  }
  return FileHandle(stream, [](std::FILE* f) { std::fclose(f); });
}

std::optional<FileFacts> facts_of(std::FILE* file) {
  if (!file) return std::nullopt;
  const auto h = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
  BY_HANDLE_FILE_INFORMATION info{};
  if (h == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(h, &info)) return std::nullopt;
  const std::uint64_t size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  const std::uint64_t ticks =
      (static_cast<std::uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) | info.ftLastWriteTime.dwLowDateTime;
  // FILETIME counts 100 ns from 1601; the Unix epoch is 11644473600 s later.
  constexpr std::int64_t kEpochGap = 11644473600LL * 10'000'000LL;
  const auto since_epoch = std::chrono::nanoseconds((static_cast<std::int64_t>(ticks) - kEpochGap) * 100);
  return FileFacts{size, std::chrono::sys_time<std::chrono::nanoseconds>(since_epoch)};
}

}  // namespace orvantis::platform
