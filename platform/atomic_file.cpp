/*
 * Puts the file's path in front of a failed write's cause, keeping its full text.
 */
#include "platform/atomic_file.hpp"

#include "platform/path_text.hpp"

namespace orvantis::platform {

Error file_write_error(const std::filesystem::path& path, const Error& cause) {
  return Error("không ghi được file '" + path_to_utf8(path) + "': " + cause.full_text());
}

}  // namespace orvantis::platform
