#pragma once
// The scripted HTTPS test server (tools/control-plane/server.py) set up as a
// download server: a manifest and asset files, each route scriptable.

#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "control_plane.hpp"
#include "temp_dir.hpp"
#include "updater/config.hpp"

namespace orvantis::testing {

// The program a test release carries.
inline const std::string kNewBuild = "#!/bin/sh\necho new build\n";

std::string sha256_hex(const std::string& bytes);

// {"version": v, "git_sha": sha or null, "sha256": {name: digest...}}
nlohmann::json manifest(const std::string& version, std::optional<std::string> git_sha,
                        const std::map<std::string, std::string>& digests);

class DownloadServer {
 public:
  // `files`: asset name -> bytes served with status 200 (unless `replies` names the route).
  DownloadServer(nlohmann::json manifest_body, const std::map<std::string, std::string>& files,
                 ControlPlane::Routes replies = {}, ControlPlane::Scheme scheme = ControlPlane::Scheme::Https);

  const std::string& url() const { return server_->url(); }
  // Paths requested, in order.
  std::vector<std::string> paths() const;

 private:
  TempDir dir_;
  std::unique_ptr<ControlPlane> server_;
};

// A reply serving `bytes` from a file written into `dir` (optionally cut short).
nlohmann::json file_reply(const TempDir& dir, const std::string& name, const std::string& bytes,
                          std::optional<int> cut_after = {});

// The build's platform, a fixed version and commit, and the given server and executable.
updater::UpdaterConfig test_config(const std::string& base_url, const std::filesystem::path& exe);

inline constexpr const char* kLinuxAsset = "orvantis-linux-x86_64";
inline constexpr const char* kBuildSha = "0123456789ab";

// Entries of a folder by file name, sorted.
std::vector<std::string> folder_names(const std::filesystem::path& dir);

}  // namespace orvantis::testing
