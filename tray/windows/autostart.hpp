#pragma once
// Start with Windows: the per-user Run value "Orvantis", read and written
// through reg.exe only.

#include "platform/error.hpp"

namespace orvantis::tray {

bool autostart_enabled();
Status set_autostart(bool enable);

}  // namespace orvantis::tray
