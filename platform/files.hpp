#pragma once
// Plain file access that behaves the same on every platform: paths are opened
// as the system's own (wide on Windows), files in binary mode and never
// inherited by child processes. Failures set errno.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <span>

#include "platform/error.hpp"

namespace orvantis::platform {

// For reading, or nullptr.
std::FILE* open_for_reading(const std::filesystem::path& path);
// Moves to `offset` bytes from the start, past 4 GiB too; false on failure.
bool seek_to(std::FILE* file, std::uint64_t offset);
// Where the next read starts; nullopt on failure.
std::optional<std::uint64_t> position_of(std::FILE* file);
// Up to out.size() bytes at `offset`, waiting for the disk; fewer only at the
// end of the file; nullopt on an error. Leaves the file's position alone on
// Unix (these reads must not be mixed with fread).
std::optional<std::size_t> read_at(std::FILE* file, std::uint64_t offset, std::span<std::uint8_t> out);
// The bytes at `offset` that the page cache holds now, into `pieces` in
// order, without waiting for a disk (Linux); nullopt when none can be read so
// (not cached, an error, a system that cannot tell), 0 at the end.
std::optional<std::size_t> read_cached_at(std::FILE* file, std::uint64_t offset,
                                          std::span<const std::span<std::uint8_t>> pieces);

// A new or emptied file for writing (owner-only on Unix); a descriptor, or -1.
int create_for_writing(const std::filesystem::path& path);
// Writes everything; false on failure.
bool write_all(int fd, const char* data, std::size_t size);
// Flushes the file to disk and closes it; 0, or the errno of the first failure.
int sync_and_close(int fd);
// Closes without flushing (for a file about to be removed).
void close_file(int fd);

// Whether users other than the owner may read the file (group or other read
// bits on Unix; always false on Windows, whose folders are per user).
bool readable_by_others(const std::filesystem::path& path);

// Moves `from` onto `to`, replacing a file there, with the system's own error.
// (std::filesystem::rename reports every failure but "access denied" as an
// I/O error on Windows.)
Status rename_file(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace orvantis::platform
