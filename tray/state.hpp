#pragma once
// What the tray worker and the tray user interface exchange.

#include <vector>

#include "control/records.hpp"
#include "pangolin/newt_status.hpp"

namespace orvantis::tray {

enum class TrayCommand { TogglePause = 0, Shutdown = 1 };

// One complete snapshot, sent after every change.
struct TrayState {
  std::vector<control::NewtTunnelSummary> tunnels;
  pangolin::NewtStatus status;
  bool paused = false;
  bool operator==(const TrayState&) const = default;
};

}  // namespace orvantis::tray
