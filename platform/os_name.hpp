#pragma once
// The build's operating system as the service and the release files name it.

namespace orvantis::platform {

inline constexpr const char* kOsName =
#if defined(_WIN32)
    "windows";
#elif defined(__APPLE__)
    "macos";
#else
    "linux";
#endif

}  // namespace orvantis::platform
