#pragma once
// The project file (orvantis.toml): several tunnels opened at once by `up`.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config/origin.hpp"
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
  OriginOptions origin;  // host_header, origin_ca (made absolute from the file's folder), ...
};

// A key that no reader takes, so `up` ignores it: its place (nothing at the
// top, else the index of its [[tunnels]] entry), and the known key of that
// place it is closest to, when one is close enough to be a slip.
struct IgnoredKey {
  std::optional<std::size_t> entry;
  std::string key;
  std::optional<std::string> suggestion;
  bool operator==(const IgnoredKey&) const = default;
};

struct ProjectConfig {
  std::optional<std::string> region;
  std::optional<std::string> edge_addr;
  std::optional<std::uint16_t> inspect_port;
  std::optional<std::string> proxy;  // as `--proxy` takes it; checked when read
  std::vector<TunnelConfigEntry> tunnels;
  // Relative paths in the file are taken from here: the file's folder, absolute when loaded from a file.
  std::filesystem::path folder;
  std::vector<IgnoredKey> ignored;  // in the file's order
};

// `path_as_typed` is how the user wrote the path; it appears in the read error.
Result<ProjectConfig> load_project_config(const std::filesystem::path& path_as_typed);

// Parses project text (the part of load_project_config after reading the file);
// relative paths are taken from `folder`.
Result<ProjectConfig> parse_project_config(const std::string& text, const std::filesystem::path& folder = {});

// The known key within `known` closest to `key` by edit distance (a swap of two
// neighbours counts as one edit), when it is at most two edits away and shorter
// than the key itself would be to retype.
std::optional<std::string> closest_key(std::string_view key, const std::vector<std::string_view>& known);

std::optional<proto::TunnelProtocol> parse_tunnel_protocol(std::string_view text);

// The entry's local "host:port", or the error of an invalid entry.
Result<std::string> entry_local_target(const TunnelConfigEntry& entry);

// The entry's local service and the `local_target` text sent for it: a target
// with a scheme or a folder (relative paths from `folder`), else the plain
// host:port of entry_local_target.
struct EntryTarget {
  std::string text;
  Origin origin;
};
Result<EntryTarget> entry_target(const TunnelConfigEntry& entry, const std::filesystem::path& folder);

Result<std::vector<proto::TunnelRequest>> project_tunnel_requests(const ProjectConfig& config);

// Each entry's origin other than a plain TCP host:port without options, by its
// request's `local_target`, checked against its protocol. Two entries with the
// same local target and different options are an error (UDP entries, which
// take no options, are left out).
Result<std::map<std::string, Origin>> project_origins(const ProjectConfig& config);

}  // namespace orvantis::config
