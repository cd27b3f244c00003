#pragma once
// Native or Pangolin for `http` and `up`: from --backend and, when needed, the
// Control Plane's Pangolin status.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>

#include "cli/command_line.hpp"
#include "config/credentials.hpp"
#include "control/records.hpp"

namespace orvantis::cli {

inline constexpr std::chrono::milliseconds kPangolinProbeTimeout{10'000};
inline constexpr std::chrono::milliseconds kAutoProbeTimeout{5'000};

// The status request; `control::fetch_pangolin_status` unless a test swaps it.
using PangolinStatusProbe = std::function<boost::asio::awaitable<Result<control::PangolinStatus>>(
    config::ControlAuth, std::chrono::milliseconds)>;

// Origin options (a scheme target, a folder, header edits...) need the native
// back-end: `auto` then picks it without asking the Control Plane, and an
// explicit --backend pangolin is an error.
Result<BackendMode> backend_for_origins(BackendMode mode, bool has_origins);

// True: run the Pangolin mode. The two flags say whether the global option was
// given (command line or environment), not whether a file supplied a value.
boost::asio::awaitable<Result<bool>> resolve_backend(config::ControlAuth auth, BackendMode mode, bool edge_addr_given,
                                                     bool control_url_given, PangolinStatusProbe probe = {});

// `up` after resolve_backend said Pangolin: true when every entry is HTTP. With
// TCP/UDP entries an explicit --backend pangolin is an error, while auto writes
// the notice to standard error and returns false (native).
Result<bool> up_keeps_pangolin(BackendMode mode, bool all_http);

}  // namespace orvantis::cli
