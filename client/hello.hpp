#pragma once
// The ClientHello this client sends, and the check that it fits one frame.

#include <optional>
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "proto/control.hpp"

namespace orvantis::client {

proto::ControlMessage client_hello(const std::string& token, std::vector<proto::TunnelRequest> requests);

// The error that ends the program before any connection when the ClientHello
// would exceed one frame: it says how many tunnels fit.
std::optional<Error> hello_too_large(const std::string& token, const std::vector<proto::TunnelRequest>& requests);

}  // namespace orvantis::client
