#pragma once
// Control Plane calls behind every Pangolin feature. Each call builds its own
// client and holds no state, so any number may run at once.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>

#include "config/credentials.hpp"
#include "control/records.hpp"

namespace orvantis::control {

inline constexpr std::chrono::milliseconds kDefaultTimeout{15'000};

boost::asio::awaitable<Result<NewtGrant>> fetch_newt_grant(config::ControlAuth auth);

boost::asio::awaitable<Result<PangolinStatus>> fetch_pangolin_status(config::ControlAuth auth,
                                                                     std::chrono::milliseconds timeout);

// Returns the first of the user's HTTP tunnels for this local target (and
// subdomain, when one is given), else creates one.
boost::asio::awaitable<Result<TunnelInfo>> ensure_http_tunnel(config::ControlAuth auth, std::string name,
                                                              std::string local_target,
                                                              std::optional<std::string> subdomain,
                                                              std::optional<std::string> pin);

boost::asio::awaitable<Result<PrivateResourceInfo>> create_private_resource(config::ControlAuth auth,
                                                                            PrivateResourceRequest request);

// Unicode white space removed at both ends (UTF-8 text).
std::string trim_unicode(std::string_view text);

}  // namespace orvantis::control
