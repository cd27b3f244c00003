#pragma once
// Texts the session prints on standard output; with --log-format json the
// same as JSON events (print_*).

#include <optional>
#include <string>
#include <vector>

#include "config/access.hpp"
#include "proto/control.hpp"

namespace orvantis::client {

std::string connection_banner(const std::string& session_id, const std::string& edge_code,
                              const std::vector<proto::AssignedEndpoint>& endpoints,
                              const std::optional<std::string>& inspector_url);
void print_connection_banner(const std::string& session_id, const std::string& edge_code,
                             const std::vector<proto::AssignedEndpoint>& endpoints,
                             const std::optional<std::string>& inspector_url);

// The banner's "Auth:" text: the Edge's auth_mode, then the client's own
// rules when the tunnel has some ("none + mật khẩu (1 người dùng)").
std::string auth_text(const std::string& auth_mode, const config::AccessRules& rules);

std::string policy_line(const proto::PolicyUpdate& update);
void print_policy(const proto::PolicyUpdate& update);

// "10 Mbps", or "Không giới hạn" for no limit.
std::string speed_text(std::uint64_t speed_limit_bps);

}  // namespace orvantis::client
