#pragma once
// What this process uses, as every Prometheus exporter reports it: Linux
// reads /proc, Windows its process APIs. A figure the system cannot give is
// absent, and its series is left out.

#include <cstdint>
#include <optional>

namespace orvantis::platform {

struct ProcessStats {
  std::optional<std::uint64_t> resident_bytes;
  std::optional<std::uint64_t> open_fds;  // handles on Windows
  std::optional<double> cpu_seconds;      // user and system
  std::optional<double> start_time;       // seconds since the Unix epoch
};

ProcessStats process_stats();

}  // namespace orvantis::platform
