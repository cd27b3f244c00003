#pragma once
#include "platform/log.hpp"

namespace orvantis::client {
// Log target of the Edge session.
const log::Target& session_log();
}  // namespace orvantis::client
