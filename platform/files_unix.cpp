/*
 * Implements the file calls directly on POSIX and stdio functions, leaving errno as the failing
 * call set it.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/files.hpp"
#include "platform/atomic_file.hpp"

namespace orvantis::platform {

// The "e" sets close-on-exec, so child processes do not inherit the file.
std::FILE* open_for_reading(const std::filesystem::path& path) { return std::fopen(path.c_str(), "rbe"); }

bool seek_to(std::FILE* file, std::uint64_t offset) {
  // Stops the build where file offsets are 32-bit, since the cast below would cut large ones.
  static_assert(sizeof(off_t) >= sizeof(std::uint64_t));
  return ::fseeko(file, static_cast<off_t>(offset), SEEK_SET) == 0;
}

int create_for_writing(const std::filesystem::path& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
}

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    // Interrupted before writing a byte: try again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    // A write may take only part, so continue behind it.
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

int sync_and_close(int fd) {
  // Saves errno before close can overwrite it.
  const int synced = ::fsync(fd) == 0 ? 0 : errno;
  const int closed = ::close(fd) == 0 ? 0 : errno;
  return synced != 0 ? synced : closed;
}

void close_file(int fd) { ::close(fd); }

Status rename_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0) return errno_error(errno);
  return {};
}

}  // namespace orvantis::platform
