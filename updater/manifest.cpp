/*
 * Reads the server's manifest and picks the asset that suits this platform. decode_manifest turns
 * the JSON into plain structures, using exceptions inside the unnamed namespace and turning them
 * into an Error at its own boundary. asset_candidates gives the acceptable file names in order of
 * preference, and select_asset matches that list against the decoded manifest. The digest it
 * returns is what the download is later compared with.
 */
#include "updater/manifest.hpp"

#include <nlohmann/json.hpp>

#include "platform/text.hpp"
#include "updater/text_util.hpp"

namespace orvantis::updater {
namespace {

using nlohmann::json;

// Throws instead of returning an Error, so it may only run under the catch in decode_manifest.
std::string require_string(const json& value, const char* what) {
  if (!value.is_string())
    throw std::invalid_argument(std::string("invalid type for `") + what + "`, expected a string");
  return value.get<std::string>();
}

const json* member(const json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Only `version` is required. `git_sha` may be missing or null, but the two maps may only be
// missing: a null there is not an object and is refused. Unknown keys are ignored.
ArtifactManifest read_manifest(const json& root) {
  if (!root.is_object()) throw std::invalid_argument("invalid type: expected a manifest object");
  ArtifactManifest m;
  const json* version = member(root, "version");
  if (version == nullptr) throw std::invalid_argument("missing field `version`");
  m.version = require_string(*version, "version");
  if (const json* sha = member(root, "git_sha"); sha != nullptr && !sha->is_null())
    m.git_sha = require_string(*sha, "git_sha");
  if (const json* digests = member(root, "sha256")) {
    if (!digests->is_object()) throw std::invalid_argument("invalid type for `sha256`, expected a map");
    // One digest that is not a string rejects the whole manifest, even when it belongs to another
    // platform.
    for (const auto& [name, digest] : digests->items()) m.sha256[name] = require_string(digest, "sha256");
  }
  if (const json* artifacts = member(root, "artifacts")) {
    if (!artifacts->is_object()) throw std::invalid_argument("invalid type for `artifacts`, expected a map");
    for (const auto& [name, entry] : artifacts->items()) {
      // An entry that is not an object takes the same path as one without a digest, so both give
      // the "missing field" message.
      const json* digest = entry.is_object() ? member(entry, "sha256") : nullptr;
      if (digest == nullptr) throw std::invalid_argument("missing field `sha256` in artifact `" + name + "`");
      m.artifacts[name] = ManifestArtifactEntry{require_string(*digest, "sha256")};
    }
  }
  return m;
}

// A digest counts only when it has the length of a SHA-256 in hex.
std::optional<std::string> qualified(std::string_view digest) {
  // Trimming comes before counting: 64 digits with a space on each side count as 64, not 66.
  const std::string_view t = text::trim_space(digest);
  if (char_count(t) != 64) return std::nullopt;
  return text::ascii_lower(t);
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

}  // namespace

Result<ArtifactManifest> decode_manifest(std::string_view body) {
  // The nesting check works on the raw text and must stay ahead of the parser, which then never
  // sees a body that fails it.
  if (auto fault = text::json_nesting_fault(body)) return Error(std::move(*fault));
  try {
    return read_manifest(json::parse(body));
  } catch (const std::exception& e) {
    return Error(e.what());
  }
}

// Order matters, since select_asset takes the first usable name. Windows on aarch64 ends with the
// x86_64 build, which the system can run by emulation, and macOS ends with the universal one.
std::optional<std::vector<std::string>> asset_candidates(std::string_view os, std::string_view arch) {
  using List = std::vector<std::string>;
  if (os == "windows" && arch == "x86_64") return List{"orvantis-windows-x86_64.exe", "orvantis-windows-amd64.exe"};
  if (os == "windows" && arch == "aarch64")
    return List{"orvantis-windows-aarch64.exe", "orvantis-windows-arm64.exe", "orvantis-windows-x86_64.exe"};
  if (os == "linux" && arch == "x86_64") return List{"orvantis-linux-x86_64", "orvantis-linux-amd64"};
  if (os == "linux" && arch == "aarch64") return List{"orvantis-linux-aarch64", "orvantis-linux-arm64"};
  if (os == "macos" && arch == "x86_64")
    return List{"orvantis-darwin-x86_64", "orvantis-darwin-amd64", "orvantis-darwin-universal"};
  if (os == "macos" && arch == "aarch64")
    return List{"orvantis-darwin-aarch64", "orvantis-darwin-arm64", "orvantis-darwin-universal"};
  return std::nullopt;
}

// The name's rank outweighs the place it is found in: a first candidate listed only in `artifacts`
// beats a second one listed in `sha256`. For one name `sha256` is tried first, and a digest of the
// wrong length there falls through to `artifacts` instead of ending the search.
Result<ChosenAsset> select_asset(const ArtifactManifest& manifest, const std::vector<std::string>& candidates) {
  for (const auto& name : candidates) {
    if (auto it = manifest.sha256.find(name); it != manifest.sha256.end()) {
      if (auto digest = qualified(it->second)) return ChosenAsset{name, *digest};
    }
    if (auto it = manifest.artifacts.find(name); it != manifest.artifacts.end()) {
      if (auto digest = qualified(it->second.sha256)) return ChosenAsset{name, *digest};
    }
  }
  return Error("Không tìm thấy bản phân phối phù hợp (" + joined(candidates) + ") trong artifact-manifest.json");
}

}  // namespace orvantis::updater
