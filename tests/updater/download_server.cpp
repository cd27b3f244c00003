/*
 * Builds the pieces the updater tests share: digests, manifests, file replies, a scripted server
 * and a matching config. A test hashes its asset bytes with sha256_hex, puts the digest in a
 * manifest and hands both to DownloadServer, which turns them into GET routes. After the update
 * has run, paths() shows what was requested and folder_names() shows what was left on disk.
 */
#include "download_server.hpp"

#include <openssl/evp.h>

#include <algorithm>

namespace orvantis::testing {

std::string sha256_hex(const std::string& bytes) {
  unsigned char hash[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  // For SHA-256 this sets len to 32, so the loop below yields 64 lower-case characters; the byte
  // 0x3f becomes "3f".
  EVP_Digest(bytes.data(), bytes.size(), hash, &len, EVP_sha256(), nullptr);
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) out += {digits[hash[i] >> 4], digits[hash[i] & 0xF]};
  return out;
}

nlohmann::json manifest(const std::string& version, std::optional<std::string> git_sha,
                        const std::map<std::string, std::string>& digests) {
  nlohmann::json m = {{"version", version}, {"sha256", digests}};
  // An absent commit is written as an explicit null, so the git_sha member is present either way.
  m["git_sha"] = git_sha ? nlohmann::json(*git_sha) : nlohmann::json(nullptr);
  return m;
}

nlohmann::json file_reply(const TempDir& dir, const std::string& name, const std::string& bytes,
                          std::optional<int> cut_after) {
  // The reply holds the path and not the bytes, so `dir` must outlive the server that uses the
  // reply.
  const auto path = dir.write("files/" + name, bytes);
  nlohmann::json reply = {{"status", 200}, {"file", path.string()}, {"content_type", "application/octet-stream"}};
  if (cut_after) reply["cut_after"] = *cut_after;
  return reply;
}

DownloadServer::DownloadServer(nlohmann::json manifest_body, const std::map<std::string, std::string>& files,
                               ControlPlane::Routes replies, ControlPlane::Scheme scheme) {
  ControlPlane::Routes routes = {{"GET /artifact-manifest.json", reply(200, std::move(manifest_body))}};
  for (const auto& [name, bytes] : files) routes["GET /" + name] = file_reply(dir_, name, bytes);
  // Copied last, so a scripted reply replaces a file route or even the manifest route of the same
  // name.
  for (auto& [route, response] : replies) routes[route] = response;
  server_ = std::make_unique<ControlPlane>(routes, scheme);
}

std::vector<std::string> DownloadServer::paths() const {
  std::vector<std::string> out;
  for (const auto& r : server_->requests()) out.push_back(r["path"].get<std::string>());
  return out;
}

updater::UpdaterConfig test_config(const std::string& base_url, const std::filesystem::path& exe) {
  updater::UpdaterConfig c;
  c.base_url = base_url;
  c.current_version = "0.1.0";
  c.os = "linux";
  c.arch = "x86_64";
  c.current_exe = exe;
  c.git_sha = kBuildSha;
  return c;
}

std::vector<std::string> folder_names(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // directory_iterator gives no fixed order; sorting lets tests compare whole lists.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace orvantis::testing
