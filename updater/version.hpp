#pragma once
// Which build is newer: versions first, then commit identifiers.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvantis::updater {

struct ParsedVersion {
  std::uint64_t major = 0, minor = 0, patch = 0;
  bool is_release = true;
  std::string pre_release;
  bool operator==(const ParsedVersion&) const = default;
};

ParsedVersion parse_version(std::string_view text);

// -1, 0 or 1 as `a` is older than, the same as or newer than `b`.
int compare_versions(const ParsedVersion& a, const ParsedVersion& b);

// Whether the published build should replace the running one.
bool update_due(std::string_view latest_version, const std::optional<std::string>& latest_sha,
                std::string_view current_version, const std::optional<std::string>& current_sha);

}  // namespace orvantis::updater
