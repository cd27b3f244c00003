#pragma once
// The Pangolin mode of `http` and `up`, and `private`: register with the
// Control Plane, fetch the newt grant, write out newt and run it until Ctrl+C.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "config/credentials.hpp"
#include "config/project.hpp"
#include "control/records.hpp"
#include "pangolin/private_resource.hpp"
#include "platform/error.hpp"
#include "proto/control.hpp"

namespace orvantis::pangolin {

boost::asio::awaitable<Status> run_pangolin_http(config::ControlAuth auth, std::string local_target, std::uint16_t port,
                                                 std::optional<std::string> subdomain, std::optional<std::string> pin);

// `entries` and `requests` run in parallel, in file order.
boost::asio::awaitable<Status> run_pangolin_project(config::ControlAuth auth,
                                                    std::vector<config::TunnelConfigEntry> entries,
                                                    std::vector<proto::TunnelRequest> requests);

struct PrivateOptions {
  PrivateResource resource;
  std::optional<std::string> control_url;  // global options
  std::optional<std::string> token;
  std::filesystem::path creds_path;
};

boost::asio::awaitable<Status> run_private(PrivateOptions options);

// Naming rules.
std::string http_tunnel_name(const std::optional<std::string>& subdomain, std::uint16_t port);
std::string project_tunnel_name(const config::TunnelConfigEntry& entry, const proto::TunnelRequest& request);
std::string private_mode(std::string_view destination, bool cidr);
std::string private_default_name(std::string_view destination);

// Banners, exactly as printed.
std::string pangolin_banner(const control::NewtGrant& grant, const std::vector<control::TunnelInfo>& tunnels);
std::string private_banner(const control::PrivateResourceInfo& resource, const control::NewtGrant& grant);
// The banners on standard output; with --log-format json as JSON events.
void print_pangolin_banner(const control::NewtGrant& grant, const std::vector<control::TunnelInfo>& tunnels);
void print_private_banner(const control::PrivateResourceInfo& resource, const control::NewtGrant& grant);

}  // namespace orvantis::pangolin
