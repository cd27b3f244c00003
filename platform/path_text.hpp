#pragma once
// Paths from and to UTF-8 text. A path built from or shown as a plain narrow
// string goes through the ANSI code page on Windows, which mangles every
// character outside it; these go through UTF-8 on every platform. Invalid
// UTF-8 becomes U+FFFD on Windows (its file names are UTF-16).

#include <filesystem>
#include <string>
#include <string_view>

namespace orvantis::platform {

std::filesystem::path path_from_utf8(std::string_view text);
std::string path_to_utf8(const std::filesystem::path& path);

}  // namespace orvantis::platform
