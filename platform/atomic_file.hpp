#pragma once
// Whole-file replacement that never leaves half a file: write a uniquely named
// temporary file in the same folder, flush it to disk, rename it into place.

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/error.hpp"

namespace orvantis::platform {

// Creates missing folders (user-only when `owner_only`, on Unix) and replaces
// `path` with `content`. On failure (a full disk, a read-only folder) the
// error names the file, the temporary file is removed and any previous file
// is untouched.
Status write_file_atomic(const std::filesystem::path& path, std::string_view content, bool owner_only);

// "không ghi được file '<path>': <cause>": a failed write names its file.
Error file_write_error(const std::filesystem::path& path, const Error& cause);

// "<message> (os error <code>)", the way system errors are shown to users.
// `code` is the system's own error number: GetLastError() on Windows, errno
// elsewhere.
Error os_error(int code);
// The same for an errno value of the C run time, whose numbers differ from
// the system's on Windows.
Error errno_error(int code);
// The same for a std::error_code, by its category.
Error os_error(const std::error_code& code);

}  // namespace orvantis::platform
