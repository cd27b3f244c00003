#include "platform/resident.hpp"

#include <sys/mman.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace orvantis::platform {
namespace {

struct Mapping {
  std::uintptr_t start = 0, end = 0;
  bool candidate = false;  // private, read-only, backed by a file
  std::size_t rss_kib = 0;
  std::size_t anonymous_kib = 0;
};

// "start-end perms offset dev inode path" of a /proc/self/smaps heading.
bool parse_heading(const std::string& line, Mapping& m) {
  std::istringstream in(line);
  std::string range, perms, offset, device, path;
  std::uint64_t inode = 0;
  if (!(in >> range >> perms >> offset >> device >> inode)) return false;
  in >> path;
  const auto dash = range.find('-');
  if (dash == std::string::npos || perms.size() != 4) return false;
  m.start = std::strtoull(range.substr(0, dash).c_str(), nullptr, 16);
  m.end = std::strtoull(range.substr(dash + 1).c_str(), nullptr, 16);
  m.candidate = perms[1] == '-' && perms[3] == 'p' && inode != 0 && path.starts_with('/');
  return m.end > m.start;
}

std::size_t field_kib(const std::string& line, std::size_t name_length) {
  return std::strtoull(line.c_str() + name_length, nullptr, 10);
}

std::vector<Mapping> read_mappings() {
  std::vector<Mapping> out;
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  while (std::getline(smaps, line)) {
    Mapping m;
    if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < line.find(' ') &&
        parse_heading(line, m)) {
      out.push_back(m);
    } else if (!out.empty() && line.starts_with("Rss:")) {
      out.back().rss_kib = field_kib(line, 4);
    } else if (!out.empty() && line.starts_with("Anonymous:")) {
      out.back().anonymous_kib = field_kib(line, 10);
    }
  }
  return out;
}

}  // namespace

std::size_t release_file_pages() {
#if defined(__linux__)
  std::size_t released = 0;
  for (const Mapping& m : read_mappings()) {
    // A page written since mapping (relocations, say) is a private copy that
    // the file cannot give back: such mappings are left alone.
    if (!m.candidate || m.anonymous_kib != 0 || m.rss_kib == 0) continue;
    void* start = reinterpret_cast<void*>(m.start);  // NOLINT(performance-no-int-to-ptr): an address from the maps file
    if (::madvise(start, m.end - m.start, MADV_DONTNEED) == 0) released += m.rss_kib * 1024;
  }
  return released;
#else
  return 0;
#endif
}

}  // namespace orvantis::platform
