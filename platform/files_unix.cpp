#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>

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

std::optional<std::uint64_t> position_of(std::FILE* file) {
  const off_t at = ::ftello(file);
  if (at < 0) return std::nullopt;
  return static_cast<std::uint64_t>(at);
}

std::optional<std::size_t> read_at(std::FILE* file, std::uint64_t offset, std::span<std::uint8_t> out) {
  const int fd = ::fileno(file);
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

std::optional<std::size_t> read_cached_at(std::FILE* file, std::uint64_t offset,
                                          std::span<const std::span<std::uint8_t>> pieces) {
#ifdef RWF_NOWAIT
  constexpr std::size_t kMaxPieces = 64;
  std::array<iovec, kMaxPieces> iov{};
  const std::size_t count = std::min(pieces.size(), kMaxPieces);
  for (std::size_t i = 0; i < count; ++i) iov[i] = {pieces[i].data(), pieces[i].size()};
  const ssize_t n =
      ::preadv2(::fileno(file), iov.data(), static_cast<int>(count), static_cast<off_t>(offset), RWF_NOWAIT);
  if (n < 0) return std::nullopt;  // EAGAIN: not in the page cache; older kernels: EOPNOTSUPP
  return static_cast<std::size_t>(n);
#else
  (void)file, (void)offset, (void)pieces;
  return std::nullopt;
#endif
}

bool readable_by_others(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return false;
  return (info.st_mode & (S_IRGRP | S_IROTH)) != 0;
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
