/*
 * Runs the whole update against a local scripted server and a temporary folder that plays the
 * installation. run_update fetches the manifest, chooses an asset, compares versions, and then,
 * unless it is only checking, downloads, verifies and swaps the executable. The tests look at
 * three things afterwards: the outcome or error text, the requests the server saw, and the
 * contents of the folder. After a failed update the old executable must still be there with no
 * download beside it.
 */
#include <gtest/gtest.h>

#include "download_server.hpp"
#include "support.hpp"
#include "updater/run.hpp"

namespace orvantis::updater {
namespace {

using testing::DownloadServer;
using testing::kBuildSha;
using testing::kLinuxAsset;
using testing::manifest;
using testing::sha256_hex;
using testing::TempDir;
namespace fs = std::filesystem;

using testing::kNewBuild;

// A folder holding a stand-in for the running executable.
struct Install {
  // Declared before exe, whose initializer writes into this folder.
  TempDir dir;
  fs::path exe = dir.write("orvantis", "old build");
  // 0750 is set explicitly so that a test can tell whether the new file took over the old one's
  // mode or merely got a default.
  Install() { fs::permissions(exe, fs::perms(0750), fs::perm_options::replace); }
  std::vector<std::string> names() const { return testing::folder_names(dir.path()); }
};

Result<UpdateOutcome> run(const UpdaterConfig& config) { return testing::run_sync(run_update(config)); }

// None of these cases may go past the manifest. The third has the same version and commit, yet
// force makes it report an available update, and check still stops it before the download.
TEST(RunUpdate, ComparesVersionsBeforeTouchingAnyFile) {
  struct Case {
    const char* what;
    std::string version;
    bool check, force;
    int variant;  // index in UpdateOutcome
  } cases[] = {
      {"same build", "0.1.0", false, false, 0},
      {"newer, check only", "0.2.0", true, false, 1},
      {"same build, check and force", "v0.1.0", true, true, 1},
  };
  for (const auto& c : cases) {
    Install install;
    // The asset is really on offer with a matching digest, so a missing request for it shows a
    // decision of the updater and not a lack of files.
    DownloadServer server(manifest(c.version, kBuildSha, {{kLinuxAsset, sha256_hex(kNewBuild)}}),
                          {{kLinuxAsset, kNewBuild}});
    auto config = testing::test_config(server.url(), install.exe);
    config.check_only = c.check;
    config.force = c.force;
    auto outcome = run(config);
    ASSERT_TRUE(outcome) << c.what << ": " << outcome.error().message();
    // Index 0 is UpToDate and index 1 is UpdateAvailable; reordering the variant would break these
    // numbers.
    EXPECT_EQ(outcome->index(), static_cast<std::size_t>(c.variant)) << c.what;
    EXPECT_EQ(server.paths(), std::vector<std::string>{"/artifact-manifest.json"}) << c.what;
    EXPECT_EQ(install.names(), std::vector<std::string>{"orvantis"}) << c.what;
    EXPECT_EQ(TempDir::read(install.exe), "old build");
  }
}

TEST(RunUpdate, AvailableCarriesManifestValues) {
  Install install;
  // No asset file is served: a check has to succeed from the manifest alone.
  DownloadServer server(manifest("0.2.0", std::nullopt, {{kLinuxAsset, sha256_hex(kNewBuild)}}), {});
  auto config = testing::test_config(server.url(), install.exe);
  config.check_only = true;
  auto outcome = run(config);
  ASSERT_TRUE(outcome);
  const auto& available = std::get<UpdateAvailable>(*outcome);
  EXPECT_EQ(available.current_version, "0.1.0");
  EXPECT_EQ(available.latest_version, "0.2.0");
  EXPECT_FALSE(available.latest_git_sha);
  EXPECT_EQ(available.asset, kLinuxAsset);
}

// The full successful path. The served manifest carries the digest of the served bytes, so
// verification passes and the new build takes the executable's place, mode included.
TEST(RunUpdate, InstallsVerifiedBuildKeepingPermissions) {
  Install install;
  DownloadServer server(manifest("0.2.0", "feedface0000", {{kLinuxAsset, sha256_hex(kNewBuild)}}),
                        {{kLinuxAsset, kNewBuild}});
  // Trailing slashes on the base URL must be dropped; otherwise the paths compared at the end
  // would begin with several slashes.
  auto outcome = run(testing::test_config(server.url() + "///", install.exe));
  ASSERT_TRUE(outcome) << outcome.error().message();
  const auto& updated = std::get<Updated>(*outcome);
  EXPECT_EQ(updated.previous_version, "0.1.0");
  EXPECT_EQ(updated.new_version, "0.2.0");
  EXPECT_EQ(updated.new_git_sha, "feedface0000");
  EXPECT_EQ(updated.asset, kLinuxAsset);
  EXPECT_EQ(updated.path, install.exe);
  EXPECT_EQ(TempDir::read(install.exe), kNewBuild);
  EXPECT_EQ(fs::status(install.exe).permissions(), fs::perms(0750));
  EXPECT_EQ(install.names(), std::vector<std::string>{"orvantis"});  // no backup, no temporary file
  // The manifest has to be requested first, since it supplies the name and digest of the asset.
  const std::vector<std::string> paths = {"/artifact-manifest.json", "/orvantis-linux-x86_64"};
  EXPECT_EQ(server.paths(), paths);
}

nlohmann::json redirect_to(const std::string& location) {
  return {{"status", 302}, {"body", ""}, {"headers", {{"Location", location}}}};
}

TEST(RunUpdate, FollowsRedirectsOnlyToHttps) {
  Install install;
  const std::string digest = sha256_hex(kNewBuild);
  // The asset route answers with a redirect, and the bytes sit under another path of the same
  // https server. The relative Location has to be resolved against the URL that was requested.
  DownloadServer server(manifest("0.2.0", std::nullopt, {{kLinuxAsset, digest}}), {{"mirror/asset", kNewBuild}},
                        {{"GET /orvantis-linux-x86_64", redirect_to("/mirror/asset")}});
  ASSERT_TRUE(run(testing::test_config(server.url(), install.exe)));
  EXPECT_EQ(TempDir::read(install.exe), kNewBuild);

  Install other;
  // This redirect leaves https for plain http. The digest in the manifest is valid, but the update
  // must still fail and leave the folder as it was.
  DownloadServer downgrade(manifest("0.2.0", std::nullopt, {{kLinuxAsset, digest}}), {},
                           {{"GET /orvantis-linux-x86_64", redirect_to("http://127.0.0.1:9/asset")}});
  EXPECT_FALSE(run(testing::test_config(downgrade.url(), other.exe)));
  EXPECT_EQ(TempDir::read(other.exe), "old build");
  EXPECT_EQ(other.names(), std::vector<std::string>{"orvantis"});
}

// Each case breaks the asset reply in its own way while the manifest stays correct. Wrong bytes
// with status 200 are caught by the digest, and the error gives both the expected and the actual
// value.
TEST(RunUpdate, FailedDownloadsLeaveTheOldExecutable) {
  const std::string digest = sha256_hex(kNewBuild);
  // Holds the reply bodies on disk, so it has to live until the loop below has finished with its
  // servers.
  TempDir files;
  struct Case {
    const char* what;
    nlohmann::json asset_reply;
    std::string message;  // exact, or a prefix when it ends in "*"
  } cases[] = {
      {"corrupted", testing::file_reply(files, "bad", "#!/bin/sh\necho evil\n"),
       "Xác thực SHA-256 thất bại cho orvantis-linux-x86_64: mong đợi " + digest + ", thực tế " +
           sha256_hex("#!/bin/sh\necho evil\n")},
      {"cut short", testing::file_reply(files, "cut", kNewBuild, 5), "*"},
      {"missing", testing::reply(404, "nope"), "Không tải được bản cập nhật từ {url}/orvantis-linux-x86_64 (HTTP 404)"},
  };
  for (const auto& c : cases) {
    // A new folder and server for each case, so leftovers of one cannot hide or cause a failure in
    // the next.
    Install install;
    DownloadServer server(manifest("0.2.0", std::nullopt, {{kLinuxAsset, digest}}), {},
                          {{"GET /orvantis-linux-x86_64", c.asset_reply}});
    auto outcome = run(testing::test_config(server.url(), install.exe));
    ASSERT_FALSE(outcome) << c.what;
    std::string expected = c.message;
    // The server's address is known only once it runs, so the table holds the 5-character mark
    // "{url}" and it is filled in here.
    if (auto at = expected.find("{url}"); at != std::string::npos) expected.replace(at, 5, server.url());
    // A bare "*" means that any error will do, for cases whose wording the test leaves open.
    if (expected != "*") {
      EXPECT_EQ(outcome.error().message(), expected) << c.what;
    }
    EXPECT_EQ(TempDir::read(install.exe), "old build") << c.what;
    EXPECT_EQ(install.names(), std::vector<std::string>{"orvantis"}) << c.what;
  }
}

TEST(RunUpdate, SwapFailureRemovesTheDownload) {
  Install install;
  // Creates a non-empty folder under the backup name, so the old executable cannot be moved aside.
  // By then the new build is already downloaded and verified, which makes this a test of the
  // cleanup.
  install.dir.write("orvantis.old/blocker", "x");
  DownloadServer server(manifest("0.2.0", std::nullopt, {{kLinuxAsset, sha256_hex(kNewBuild)}}),
                        {{kLinuxAsset, kNewBuild}});
  auto outcome = run(testing::test_config(server.url(), install.exe));
  ASSERT_FALSE(outcome);
  // Only the beginning is compared, because further details follow it in the message.
  EXPECT_EQ(outcome.error().message().rfind("Không thể đổi tên tệp thực thi cũ", 0), 0u);
  EXPECT_EQ(TempDir::read(install.exe), "old build");
  // The blocking folder stays and the downloaded file is gone.
  const std::vector<std::string> left = {"orvantis", "orvantis.old"};
  EXPECT_EQ(install.names(), left);
}

// With a bad manifest the update has to end in an error and not in "up to date". The asset case
// matches the running version and commit, yet still fails, so the asset is chosen before the
// versions are compared. The oversized body is 6 MiB of spaces and "{}", which is valid JSON, so
// its size alone is at fault. The deeply nested one is never closed, but the depth is what gets
// reported.
TEST(RunUpdate, ManifestProblemsAreErrors) {
  struct Case {
    const char* what;
    nlohmann::json manifest_reply;
    std::string message;
  } cases[] = {
      {"status", testing::reply(500, "x"),
       "Không tải được manifest cập nhật từ {url}/artifact-manifest.json (HTTP 500)"},
      {"not json", testing::raw_reply(200, "<html>"), "*"},
      {"no suitable asset, even when up to date", testing::reply(200, manifest("0.1.0", kBuildSha, {{"x", "y"}})),
       "Không tìm thấy bản phân phối phù hợp (orvantis-linux-x86_64, orvantis-linux-amd64) trong "
       "artifact-manifest.json"},
      // Hostile manifests: memory and stack stay bounded.
      {"past 4 MiB", testing::raw_reply(200, std::string(6 << 20, ' ') + "{}"),
       "Phản hồi từ {url}/artifact-manifest.json vượt quá giới hạn 4 MiB"},
      {"nested 250 000 deep", testing::raw_reply(200, "{\"version\":" + std::string(250'000, '[')),
       "JSON nested deeper than 128 levels"},
  };
  for (const auto& c : cases) {
    Install install;
    // The scripted reply takes the place of the empty manifest passed first.
    DownloadServer server(nlohmann::json::object(), {}, {{"GET /artifact-manifest.json", c.manifest_reply}});
    auto outcome = run(testing::test_config(server.url(), install.exe));
    ASSERT_FALSE(outcome) << c.what;
    std::string expected = c.message;
    if (auto at = expected.find("{url}"); at != std::string::npos) expected.replace(at, 5, server.url());
    if (expected != "*") {
      EXPECT_EQ(outcome.error().message(), expected) << c.what;
    }
  }
}

TEST(RunUpdate, RefusedBeforeAnyRequest) {
  Install install;
  // Served over plain http, which is what the loopback part at the end needs.
  DownloadServer plain(manifest("0.2.0", std::nullopt, {}), {}, {}, testing::ControlPlane::Scheme::Http);
  auto unsupported = testing::test_config(plain.url(), install.exe);
  // The platform is checked before the network is used, so the manifest is not even fetched.
  unsupported.os = "freebsd";
  auto outcome = run(unsupported);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message(), "Hệ điều hành/kiến trúc freebsd/x86_64 chưa được hỗ trợ cập nhật tự động");

  // Plain http to a host other than loopback is refused.
  auto remote_http = testing::test_config("http://dl.example.test", install.exe);
  EXPECT_FALSE(run(remote_http));
  EXPECT_TRUE(plain.paths().empty());

  // Loopback http is allowed (test servers).
  auto loopback = testing::test_config(plain.url(), install.exe);
  // The same server that saw no request so far is now used with a supported platform.
  loopback.check_only = true;
  auto checked = run(loopback);
  EXPECT_FALSE(checked);  // the manifest names no asset, but it was fetched
  // A single request proves that the loopback address was accepted and that the error came later.
  EXPECT_EQ(plain.paths(), std::vector<std::string>{"/artifact-manifest.json"});
}

// A bare file name has an empty parent path. The server offers a newer build with a correct
// digest, so the path is the one thing that can make this update fail.
TEST(RunUpdate, ExecutableWithoutFolderIsRejected) {
  DownloadServer server(manifest("0.2.0", std::nullopt, {{kLinuxAsset, sha256_hex(kNewBuild)}}),
                        {{kLinuxAsset, kNewBuild}});
  auto outcome = run(testing::test_config(server.url(), "orvantis"));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message(), "Đường dẫn thực thi không hợp lệ: orvantis");
}

}  // namespace
}  // namespace orvantis::updater
