#pragma once
// Paths from and to UTF-8 text. A path built from or shown as a plain narrow
// string goes through the ANSI code page on Windows, which mangles every
// character outside it; these go through UTF-8 on every platform.

#include <filesystem>
#include <string>
#include <string_view>

namespace orvantis::platform {

inline std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(std::u8string_view(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

inline std::string path_to_utf8(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace orvantis::platform
