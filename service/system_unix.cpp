// Path text and the running executable on Linux and macOS.
#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

#include <cstdint>
#include <cstring>

#include "service/layout.hpp"
#include "service/text.hpp"

namespace orvantis::service {

std::string display_text(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

std::optional<std::filesystem::path> current_executable() {
#if defined(__APPLE__)
  std::uint32_t size = 0;
  // Called without a buffer, this fails on purpose and writes the needed size, terminator
  // included, into size.
  _NSGetExecutablePath(nullptr, &size);
  std::string buffer(size, '\0');
  if (_NSGetExecutablePath(buffer.data(), &size) != 0) return std::nullopt;
  // The buffer still counts the terminator, which would otherwise become part of the path.
  buffer.resize(std::strlen(buffer.c_str()));
  return std::filesystem::path(buffer);
#else
  // With an error_code, an unreadable link becomes nullopt instead of an exception.
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || path.empty()) return std::nullopt;
  return path;
#endif
}

}  // namespace orvantis::service
