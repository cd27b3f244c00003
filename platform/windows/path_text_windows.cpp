/*
 * Converts between UTF-8 text and native UTF-16 paths explicitly, so the process's ANSI code page
 * plays no part.
 */
#include "platform/path_text.hpp"
#include "platform/windows/wide.hpp"

namespace orvantis::platform {

std::filesystem::path path_from_utf8(std::string_view text) { return std::filesystem::path(widen(text)); }
std::string path_to_utf8(const std::filesystem::path& path) { return narrow(path.native()); }

}  // namespace orvantis::platform
