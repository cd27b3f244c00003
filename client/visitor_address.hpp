#pragma once
// The visitor's address as the Edge announced it, checked before it goes into
// a header, a PROXY line, a log line or the inspector.

#include <string>
#include <string_view>

namespace orvantis::client {

// An IPv4 or IPv6 address in its usual written form; anything else (a name,
// control bytes, a forged "for=" list, a zone id) becomes "unknown".
std::string checked_peer_ip(std::string_view announced);

}  // namespace orvantis::client
