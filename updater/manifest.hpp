#pragma once
// The download server's artifact-manifest.json and the choice of asset in it.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace orvantis::updater {

struct ManifestArtifactEntry {
  std::string sha256;
};

struct ArtifactManifest {
  std::string version;
  std::optional<std::string> git_sha;
  std::map<std::string, std::string> sha256;
  std::map<std::string, ManifestArtifactEntry> artifacts;
};

// Errors are the JSON reader's own texts.
Result<ArtifactManifest> decode_manifest(std::string_view body);

// Asset file names for a platform, best first; nothing for an unsupported pair.
std::optional<std::vector<std::string>> asset_candidates(std::string_view os, std::string_view arch);

struct ChosenAsset {
  std::string name;
  std::string sha256;  // trimmed, lower case
};

Result<ChosenAsset> select_asset(const ArtifactManifest& manifest, const std::vector<std::string>& candidates);

}  // namespace orvantis::updater
