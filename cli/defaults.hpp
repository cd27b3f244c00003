#pragma once
// The command line's default values, each written once: the command records
// start from them, and an option shows its field's starting value as its
// default and in its help.

#include <cstdint>

namespace orvantis::cli::defaults {

inline constexpr const char* kLocalHost = "127.0.0.1";  // a tunnel's local service, and diagnose's "3000"
inline constexpr std::uint16_t kInspectPort = 4040;     // http's inspector; what `status` asks
inline constexpr std::uint16_t kDrainSeconds = 10;      // streams in flight at a graceful stop
inline constexpr const char* kProjectFile = "orvantis.toml";

}  // namespace orvantis::cli::defaults
