/*
 * Replaces a file through a temporary sibling: the content is written and flushed under a random
 * dot name, then renamed over the target. The inner steps return bare system errors, and
 * write_file_atomic adds the path once.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <sstream>

#include "platform/atomic_file.hpp"

namespace orvantis::platform {
namespace {

std::string temp_name(const std::filesystem::path& target) {
  std::random_device rd;
  std::ostringstream name;
  name << '.' << target.filename().string() << '.' << std::hex << rd() << rd() << ".tmp";
  return name.str();
}

// Parents come first: if only `a` exists, `a/b/c` makes `b`, then `c`. The root is its own parent,
// which ends the recursion.
Status create_dirs(const std::filesystem::path& dir, mode_t mode) {
  if (dir.empty()) return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) return {};
  if (auto parent = dir.parent_path(); parent != dir) {
    if (auto done = create_dirs(parent, mode); !done) return done;
  }
  // EEXIST counts as success, since another process may create the folder after the stat.
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return os_error(errno);
  return {};
}

Status write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    // A write may take only part of the text, so the loop continues with the remainder.
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd) != 0) return os_error(errno);
  return {};
}

}  // namespace

Error os_error(int code) {
  return Error(std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")");
}

Error errno_error(int code) { return os_error(code); }

Error os_error(const std::error_code& code) { return os_error(code.value()); }

namespace {
Status write_replacing(const std::filesystem::path& path, std::string_view content, bool owner_only) {
  const auto dir = path.parent_path();
  if (auto made = create_dirs(dir, owner_only ? 0700 : 0777); !made) return made;
  // In the target's own folder, because rename cannot cross file systems.
  const auto temp = (dir.empty() ? std::filesystem::path(".") : dir) / temp_name(path);
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, owner_only ? 0600 : 0666);
  if (fd < 0) return os_error(errno);
  Status result = write_all(fd, content);
  // A close failure is recorded only if writing succeeded, so the first error is the one reported.
  if (::close(fd) != 0 && result) result = os_error(errno);
  if (result && ::rename(temp.c_str(), path.c_str()) != 0) result = os_error(errno);
  if (!result) ::unlink(temp.c_str());
  return result;
}
}  // namespace

Status write_file_atomic(const std::filesystem::path& path, std::string_view content, bool owner_only) {
  Status written = write_replacing(path, content, owner_only);
  if (!written) return file_write_error(path, written.error());
  return written;
}

}  // namespace orvantis::platform
