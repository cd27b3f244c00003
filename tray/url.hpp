#pragma once
// Opening links from the tray: only http and https URLs, checked first, so a
// grant or setting can never make the program start something else.

#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace orvantis::tray {

// Trimmed, parsed and normalised ("https://host/path"); errors carry the user-facing text.
Result<std::string> checked_url(std::string_view text);

// The web dashboard for a Control Plane URL: the default API host becomes the
// website host; any other host is kept.
Result<std::string> dashboard_url(std::string_view control_url);

// Starts the system's URL opener on a checked URL and does not wait for it.
Status open_url(std::string_view text);

}  // namespace orvantis::tray
