/*
 * Derives names and the mode for tunnels and private resources from their settings, keeping no
 * state between calls.
 */
#include "pangolin/pangolin_mode.hpp"

#include "platform/text.hpp"

namespace orvantis::pangolin {

std::string http_tunnel_name(const std::optional<std::string>& subdomain, std::uint16_t port) {
  if (subdomain) return *subdomain;
  return "http-" + std::to_string(port);
}

// The first value present wins: the entry's name, its subdomain, its local port, and last the
// request's target.
std::string project_tunnel_name(const config::TunnelConfigEntry& entry, const proto::TunnelRequest& request) {
  if (entry.name) return *entry.name;
  if (entry.subdomain) return *entry.subdomain;
  if (entry.local_port) return "http-" + std::to_string(*entry.local_port);
  const std::string_view target = request.local_target;
  // "localhost:8080" gives "http-8080"; a target without a colon is used whole.
  return "http-" + std::string(text::split_at_last_colon(target).after.value_or(target));
}

std::string private_mode(std::string_view destination, bool cidr) {
  return cidr || destination.find('/') != std::string_view::npos ? "cidr" : "host";
}

std::string private_default_name(std::string_view destination) {
  destination = text::trim_space(destination);
  std::string name = "private-";
  for (char c : destination) name += (c == '.' || c == '/' || c == ':') ? '-' : c;
  return name;
}

}  // namespace orvantis::pangolin
