#pragma once
// File pieces of the newt carrier: hashing, and the gzip stream copied out to
// a file while it is hashed.

#include <filesystem>
#include <span>
#include <string>

#include "platform/error.hpp"

namespace orvantis::pangolin {

// Inflates `gzip` into `out` (created or truncated) and returns the digest of
// what was written. On failure the file is closed and removed.
// A failed write (a full disk, a read-only folder) names `shown_as`, the file
// the caller is making.
Result<std::string> inflate_to_file(std::span<const unsigned char> gzip, const std::filesystem::path& out,
                                    const std::filesystem::path& shown_as);

// Lower-case hexadecimal SHA-256 of a regular file, read 64 KiB at a time.
Result<std::string> sha256_file_hex(const std::filesystem::path& path);

Error fs_error(const std::error_code& ec);

// Unix: rwxr-xr-x, so that the written copy can be started.
Status make_executable(const std::filesystem::path& path);

}  // namespace orvantis::pangolin
