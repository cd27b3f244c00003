#pragma once
// The newt executable carried inside the program (gzip, read-only) and the
// digest of the uncompressed file. Both are produced at build time.

#include <span>
#include <string_view>

namespace orvantis::pangolin {

inline constexpr std::string_view NEWT_VERSION = "1.20.0";

#if defined(_WIN32)
inline constexpr std::string_view NEWT_ASSET = "newt_windows_amd64.exe";
inline constexpr std::string_view NEWT_FILE_NAME = "newt-1.20.0.exe";
#elif defined(__aarch64__)
inline constexpr std::string_view NEWT_ASSET = "newt_linux_arm64";
inline constexpr std::string_view NEWT_FILE_NAME = "newt-1.20.0";
#else
inline constexpr std::string_view NEWT_ASSET = "newt_linux_amd64";
inline constexpr std::string_view NEWT_FILE_NAME = "newt-1.20.0";
#endif

// 64 lower-case hexadecimal characters.
extern const char NEWT_SHA256[];

std::span<const unsigned char> carried_newt_gz();

}  // namespace orvantis::pangolin
