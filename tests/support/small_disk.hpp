#pragma once
// A small tmpfs mounted for one test, to see what a writer does when the disk
// is full or the folder read-only: it must name the file, keep the previous
// one intact and leave no temporary file. Mounting needs root; without it
// `unavailable()` says why and the test skips.

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace orvantis::testing {

class SmallDisk {
 public:
  explicit SmallDisk(std::size_t bytes = 1 << 20) {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() / ("orvantis-disk-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(path_);
    if (::geteuid() != 0) {
      unavailable_ = "mounting a small tmpfs needs root";
      return;
    }
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    if (::mount("tmpfs", path_.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      unavailable_ = std::string("mount of a tmpfs refused: ") + std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  // Empty when the disk is mounted, else why not.
  const std::string& unavailable() const { return unavailable_; }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  // The previous file a writer must keep: `text` at `name`, folders made.
  std::filesystem::path write(const std::string& name, const std::string& text) const {
    const auto p = path_ / name;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }

  // Writes a filler file until the disk has no byte left.
  void fill() {
    std::ofstream out(path_ / ".filler", std::ios::binary);
    const std::vector<char> block(4096, 'f');
    while (out.write(block.data(), static_cast<std::streamsize>(block.size())) && out.flush()) {
    }
    out.close();
    std::ofstream more(path_ / ".filler-tail", std::ios::binary);
    while (more.put('f') && more.flush()) {
    }
  }
  void read_only() const { ::mount(nullptr, path_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr); }

  // The names in `dir` that a failed writer could have left behind.
  static std::vector<std::string> leftovers(const std::filesystem::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      const std::string name = e.path().filename().string();
      if (name.ends_with(".tmp")) out.push_back(name);
    }
    return out;
  }

 private:
  std::filesystem::path path_;
  std::string unavailable_;
  bool mounted_ = false;
};

// The two ways a disk refuses a write, for tables of cases.
struct DiskFault {
  const char* name;
  int code;  // the errno the writer must report
  void (*apply)(SmallDisk&);
};
inline const DiskFault kDiskFaults[] = {
    {"full disk", ENOSPC, [](SmallDisk& d) { d.fill(); }},
    {"read-only folder", EROFS, [](SmallDisk& d) { d.read_only(); }},
};

}  // namespace orvantis::testing
