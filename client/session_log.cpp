/*
 * Builds the session's log target once, on first use.
 */
#include "client/session_log.hpp"

namespace orvantis::client {
const log::Target& session_log() {
  static const log::Target target("orvantis_cli::client::session");
  return target;
}
}  // namespace orvantis::client
