#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>

#include "platform/files.hpp"
#include "platform/atomic_file.hpp"

#include <windows.h>

namespace orvantis::platform {

std::FILE* open_for_reading(const std::filesystem::path& path) { return _wfopen(path.c_str(), L"rbN"); }

bool readable_by_others(const std::filesystem::path&) { return false; }

bool seek_to(std::FILE* file, std::uint64_t offset) {
  return _fseeki64(file, static_cast<__int64>(offset), SEEK_SET) == 0;
}

std::optional<std::uint64_t> position_of(std::FILE* file) {
  const __int64 at = _ftelli64(file);
  if (at < 0) return std::nullopt;
  return static_cast<std::uint64_t>(at);
}

std::optional<std::size_t> read_at(std::FILE* file, std::uint64_t offset, std::span<std::uint8_t> out) {
  if (!seek_to(file, offset)) return std::nullopt;
  const std::size_t n = std::fread(out.data(), 1, out.size(), file);
  if (n < out.size() && std::ferror(file)) return std::nullopt;
  return n;
}

// Windows cannot tell whether a read would wait: every read goes to the blocking pool.
std::optional<std::size_t> read_cached_at(std::FILE*, std::uint64_t, std::span<const std::span<std::uint8_t>>) {
  return std::nullopt;
}

int create_for_writing(const std::filesystem::path& path) {
  return _wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
}

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    // _write returns an int, so a chunk may not exceed INT_MAX: 3 GiB goes out as 2147483647 bytes
    // and then 1073741825. A short write just advances the pointer and loops.
    const unsigned chunk = size > INT_MAX ? INT_MAX : static_cast<unsigned>(size);
    const int n = _write(fd, data, chunk);
    if (n < 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Returns 0 or an errno value. The descriptor is closed even when the flush fails, and the flush
// error wins because it came first.
int sync_and_close(int fd) {
  // _commit is FlushFileBuffers on the file's handle.
  const int synced = _commit(fd) == 0 ? 0 : errno;
  const int closed = _close(fd) == 0 ? 0 : errno;
  return synced != 0 ? synced : closed;
}

void close_file(int fd) { _close(fd); }

Status rename_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING))
    return os_error(static_cast<int>(GetLastError()));
  return {};
}

}  // namespace orvantis::platform
