#pragma once
// The project file (orvantis.toml): several tunnels opened at once by `up`.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "proto/control.hpp"

namespace orvantis::config {

struct TunnelConfigEntry {
  std::optional<std::string> name;
  std::string protocol;
  std::optional<std::string> local_host;
  std::optional<std::uint16_t> local_port;
  std::optional<std::string> local_target;
  std::optional<std::string> subdomain;
  std::optional<std::uint16_t> public_port;  // also read from `preferred_port`
  std::optional<std::string> pin;
  std::optional<std::string> tunnel_id;
};

struct ProjectConfig {
  std::optional<std::string> region;
  std::optional<std::string> edge_addr;
  std::optional<std::uint16_t> inspect_port;
  std::vector<TunnelConfigEntry> tunnels;
};

// `path_as_typed` is how the user wrote the path; it appears in the read error.
Result<ProjectConfig> load_project_config(const std::filesystem::path& path_as_typed);

// Parses project text (the part of load_project_config after reading the file).
Result<ProjectConfig> parse_project_config(const std::string& text);

std::optional<proto::TunnelProtocol> parse_tunnel_protocol(std::string_view text);

// The entry's local "host:port", or the error of an invalid entry.
Result<std::string> entry_local_target(const TunnelConfigEntry& entry);

Result<std::vector<proto::TunnelRequest>> project_tunnel_requests(const ProjectConfig& config);

}  // namespace orvantis::config
