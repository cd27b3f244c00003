#pragma once
// Opening a file of a served folder as it was checked: the path is resolved
// beneath the folder by the system's own guard, so a link swapped in between
// the check and the open is refused instead of followed out of the folder.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>

namespace orvantis::platform {

using FileHandle = std::shared_ptr<std::FILE>;

// `relative` (no "..", no links: a canonical path made relative to `root`)
// opened for reading beneath the folder `root`; nullptr when a part of it is
// a link now, is not there, or is not a regular file. Linux: openat2 with
// RESOLVE_BENEATH and RESOLVE_NO_SYMLINKS, else a walk from the folder's
// descriptor with O_NOFOLLOW; Windows: the opened handle's final path must
// lie under the folder's.
FileHandle open_beneath(const std::filesystem::path& root, const std::filesystem::path& relative);

#ifndef _WIN32
// The walk alone, as on a kernel without openat2 (so both ways are tested).
FileHandle open_beneath_walking(const std::filesystem::path& root, const std::filesystem::path& relative);
#endif

// What the opened file is now (not what its name pointed to before).
struct FileFacts {
  std::uint64_t size = 0;
  std::chrono::sys_time<std::chrono::nanoseconds> modified;
};
std::optional<FileFacts> facts_of(std::FILE* file);

}  // namespace orvantis::platform
