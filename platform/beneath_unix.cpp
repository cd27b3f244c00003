#include "platform/beneath.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#ifdef __linux__
#include <linux/openat2.h>
#endif

namespace orvantis::platform {
namespace {

namespace fs = std::filesystem;

class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(other.release()) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// O_NONBLOCK: a FIFO swapped in must not hang the open.
constexpr int kFileFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

// The kernel's own guard, when it has one: -1 with errno ENOSYS when not.
int open_guarded(int dir, const fs::path& relative) {
#if defined(__linux__) && defined(SYS_openat2)
  open_how how{};
  how.flags = kFileFlags;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const long fd = ::syscall(SYS_openat2, dir, relative.c_str(), &how, sizeof how);
  // A sandbox that does not know the call may refuse it as not permitted.
  if (fd < 0 && errno == EPERM) errno = ENOSYS;
  return static_cast<int>(fd);
#else
  (void)dir;
  (void)relative;
  errno = ENOSYS;
  return -1;
#endif
}

// One part at a time from the folder's descriptor, none of them a link.
int open_walking(int dir, const fs::path& relative) {
  Descriptor at(::dup(dir));
  const fs::path name = relative.filename();
  for (const fs::path& part : relative.parent_path()) {
    at.reset(::openat(at.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (at.get() < 0) return -1;
  }
  return ::openat(at.get(), name.c_str(), kFileFlags | O_NOFOLLOW);
}

// The opened descriptor as a stream, if it is a regular file.
FileHandle as_file(Descriptor file) {
  struct stat facts {};
  if (file.get() < 0 || ::fstat(file.get(), &facts) != 0 || !S_ISREG(facts.st_mode)) return nullptr;
  ::fcntl(file.get(), F_SETFL, ::fcntl(file.get(), F_GETFL) & ~O_NONBLOCK);
  std::FILE* stream = ::fdopen(file.get(), "rb");
  if (!stream) return nullptr;
  file.release();
  return FileHandle(stream, [](std::FILE* f) { std::fclose(f); });
}

// Relative, naming a file, and no part that climbs: the walk would follow a
// "..", where the kernel's guard refuses it.
bool plain_relative(const fs::path& relative) {
  if (relative.empty() || relative.is_absolute() || !relative.has_filename()) return false;
  for (const fs::path& part : relative)
    if (part == "..") return false;
  return true;
}

// `relative` opened beneath `root` by the kernel's guard, or by the walk
// where the kernel has none (or always, when `walk_only`).
FileHandle open_from_root(const fs::path& root, const fs::path& relative, bool walk_only) {
  if (!plain_relative(relative)) return nullptr;
  const Descriptor dir(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return nullptr;
  Descriptor file(-1);
  errno = ENOSYS;
  if (!walk_only) file.reset(open_guarded(dir.get(), relative));
  if (file.get() < 0 && errno == ENOSYS) file.reset(open_walking(dir.get(), relative));
  return as_file(std::move(file));
}

}  // namespace

FileHandle open_beneath(const fs::path& root, const fs::path& relative) {
  return open_from_root(root, relative, false);
}

FileHandle open_beneath_walking(const fs::path& root, const fs::path& relative) {
  return open_from_root(root, relative, true);
}

std::optional<FileFacts> facts_of(std::FILE* file) {
  struct stat facts {};
  if (!file || ::fstat(::fileno(file), &facts) != 0) return std::nullopt;
  const auto since_epoch = std::chrono::seconds(facts.st_mtim.tv_sec) + std::chrono::nanoseconds(facts.st_mtim.tv_nsec);
  return FileFacts{static_cast<std::uint64_t>(facts.st_size),
                   std::chrono::sys_time<std::chrono::nanoseconds>(since_epoch)};
}

}  // namespace orvantis::platform
