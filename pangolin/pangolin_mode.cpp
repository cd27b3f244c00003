#include "pangolin/pangolin_mode.hpp"

#include "control/api.hpp"
#include "pangolin/newt_embed.hpp"
#include "pangolin/newt_supervisor.hpp"

namespace orvantis::pangolin {
namespace {

namespace asio = boost::asio;

// Grant, executable, then newt until Ctrl+C; `banner` prints in between.
template <class Banner>
asio::awaitable<Status> run_newt_with_grant(config::ControlAuth auth, Banner banner) {
  auto grant = co_await control::fetch_newt_grant(std::move(auth));
  if (!grant) co_return std::move(grant).error();
  auto executable = co_await ensure_newt_executable();
  if (!executable) co_return std::move(executable).error();
  banner(*grant);
  SupervisorConfig config{std::move(*executable), std::move(*grant)};
  co_return co_await run_newt_until_interrupted(std::move(config));
}

}  // namespace

asio::awaitable<Status> run_pangolin_http(config::ControlAuth auth, std::string local_target, std::uint16_t port,
                                          std::optional<std::string> subdomain, std::optional<std::string> pin) {
  std::string name = http_tunnel_name(subdomain, port);
  config::ControlAuth call_auth = auth;
  auto tunnel = co_await control::ensure_http_tunnel(std::move(call_auth), std::move(name), std::move(local_target),
                                                     std::move(subdomain), std::move(pin));
  if (!tunnel) co_return std::move(tunnel).error();
  std::vector<control::TunnelInfo> tunnels{std::move(*tunnel)};
  auto banner = [tunnels](const control::NewtGrant& g) { print_pangolin_banner(g, tunnels); };
  co_return co_await run_newt_with_grant(std::move(auth), std::move(banner));
}

asio::awaitable<Status> run_pangolin_project(config::ControlAuth auth, std::vector<config::TunnelConfigEntry> entries,
                                             std::vector<proto::TunnelRequest> requests) {
  std::vector<control::TunnelInfo> tunnels;
  for (std::size_t i = 0; i < entries.size() && i < requests.size(); ++i) {
    std::string name = project_tunnel_name(entries[i], requests[i]);
    std::string target = requests[i].local_target;
    std::optional<std::string> subdomain = requests[i].preferred_subdomain;
    std::optional<std::string> pin = requests[i].pin;
    config::ControlAuth call_auth = auth;
    auto tunnel = co_await control::ensure_http_tunnel(std::move(call_auth), std::move(name), std::move(target),
                                                       std::move(subdomain), std::move(pin));
    if (!tunnel) co_return std::move(tunnel).error();
    tunnels.push_back(std::move(*tunnel));
  }
  auto banner = [tunnels](const control::NewtGrant& g) { print_pangolin_banner(g, tunnels); };
  co_return co_await run_newt_with_grant(std::move(auth), std::move(banner));
}

asio::awaitable<Status> run_private(PrivateOptions options) {
  auto auth = config::require_control_auth(options.creds_path, options.control_url, options.token);
  if (!auth) co_return std::move(auth).error();
  const PrivateResource& wanted = options.resource;
  control::PrivateResourceRequest request;
  request.name = wanted.name ? *wanted.name : private_default_name(wanted.destination);
  request.mode = private_mode(wanted.destination, wanted.cidr);
  request.destination = wanted.destination;
  request.alias = wanted.alias;
  request.tcp_ports = wanted.tcp_ports;
  request.udp_ports = wanted.udp_ports;
  config::ControlAuth call_auth = *auth;
  auto resource = co_await control::create_private_resource(std::move(call_auth), std::move(request));
  if (!resource) co_return std::move(resource).error();
  auto banner = [r = std::move(*resource)](const control::NewtGrant& g) { print_private_banner(r, g); };
  co_return co_await run_newt_with_grant(std::move(*auth), std::move(banner));
}

}  // namespace orvantis::pangolin
