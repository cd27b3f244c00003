// The real executable, copied into a folder of its own so that it may replace itself.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>

#include "../support/proxies.hpp"
#include "download_server.hpp"
#include "run_binary.hpp"
#include "support.hpp"

namespace orvantis::testing {
namespace {

namespace fs = std::filesystem;

using testing::kNewBuild;

// A private install: the executable under bin and an empty home beside it, both in one temporary
// folder. The paths are built from dir, so dir must stay the first member.
struct Copy {
  TempDir dir;
  fs::path exe = dir / "bin/orvantis";
  fs::path home = dir / "home";
  Copy() {
    fs::create_directories(exe.parent_path());
    fs::create_directories(home);
    // ORVANTIS_BIN must be set and name the executable under test; copy_file throws if that file
    // does not exist.
    fs::copy_file(std::getenv("ORVANTIS_BIN"), exe);
  }
  fs::path state() const { return home / ".local/share/Orvantis/auto-update-state.json"; }

  // Starts from an empty environment, so the developer's own proxy or update settings cannot leak
  // in. The entries of env come after the defaults, and the later assignment wins: kAutoOn's empty
  // ORVANTIS_NO_AUTO_UPDATE replaces the 1 set here. Output goes to files because std::system
  // returns only a status, and each run overwrites the files of the one before.
  RunResult run(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) const {
    std::string cmd = "env -i PATH=/usr/bin:/bin HOME=" + shell_quote(home.string()) +
                      " ORVANTIS_NO_AUTO_UPDATE=1 SSL_CERT_FILE=" + shell_quote(test_ca_file());
    for (const auto& e : env) cmd += " " + shell_quote(e);
    cmd += " " + shell_quote(exe.string());
    for (const auto& a : args) cmd += " " + shell_quote(a);
    cmd += " </dev/null >" + shell_quote((dir / "out").string()) + " 2>" + shell_quote((dir / "err").string());
    RunResult r;
    const int raw = std::system(cmd.c_str());
    // The raw value is a wait status, not an exit code: on Linux, exit code 1 arrives as 256 and
    // WEXITSTATUS gives back 1. Anything but a normal exit becomes -1.
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    r.out = TempDir::read(dir / "out");
    r.err = TempDir::read(dir / "err");
    return r;
  }
};

// Auto-update switched on, as for a user: `update` must still leave it alone.
const std::vector<std::string> kAutoOn = {"ORVANTIS_NO_AUTO_UPDATE=", "ORVANTIS_AUTO_UPDATE=1"};

TEST(UpdateBinary, ReplacesItselfAndPrintsWhere) {
  Copy copy;
  DownloadServer server(manifest("0.2.0", "feedface0000", {{kLinuxAsset, sha256_hex(kNewBuild)}}),
                        {{kLinuxAsset, kNewBuild}});
  // The base URL is given with a trailing slash, so joining it with the file names has to cope
  // with one.
  auto r = copy.run({"update", "--base-url", server.url() + "/"}, kAutoOn);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "[Orvantis] Đã cập nhật thành công: v0.1.0 -> v0.2.0 (feedface0000)\n  Gói tải : "
            "orvantis-linux-x86_64\n  Vị trí  : " +
                copy.exe.string() + "\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(TempDir::read(copy.exe), kNewBuild);
  // The folder must hold just the executable, with no temporary download or .old backup beside it.
  EXPECT_EQ(folder_names(copy.exe.parent_path()), std::vector<std::string>{"orvantis"});
  EXPECT_FALSE(fs::exists(copy.state()));
  // Running the replaced file proves that it kept its execute permission, not only that its bytes
  // match.
  EXPECT_EQ(copy.run({}).out, "new build\n");
}

// The update goes through the proxy the rule chose.
TEST(UpdateBinary, DownloadsThroughTinyproxy) {
  if (!have_program("/usr/bin/tinyproxy")) GTEST_SKIP() << "tinyproxy comes from scripts/setup";
  TinyProxy proxy;
  ASSERT_TRUE(proxy.ready);
  Copy copy;
  DownloadServer server(manifest("0.2.0", "feedface0000", {{kLinuxAsset, sha256_hex(kNewBuild)}}),
                        {{kLinuxAsset, kNewBuild}});
  auto r = copy.run({"update", "--base-url", server.url() + "/"}, {"https_proxy=" + proxy.url()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(TempDir::read(copy.exe), kNewBuild);
  const std::string log = proxy.log();
  const std::string connect = "CONNECT 127.0.0.1:" + server.url().substr(server.url().rfind(':') + 1) + " HTTP/1.1";
  // The manifest and the file share one tunnel: libcurl keeps the connection.
  EXPECT_NE(log.find(connect), std::string::npos) << log;
}

TEST(UpdateBinary, CheckWithJsonAndEnvironmentUrl) {
  Copy copy;
  // No asset is served, so --check has to reach its answer from the manifest alone. The absent
  // commit must come out as a JSON null.
  DownloadServer server(manifest("0.2.0", std::nullopt, {{kLinuxAsset, sha256_hex(kNewBuild)}}), {});
  copy.dir.write("bin/orvantis.old", "left over");
  std::vector<std::string> env = kAutoOn;
  // The server address comes from the environment here, where the other tests pass --base-url.
  env.push_back("ORVANTIS_UPDATE_URL=" + server.url());
  auto r = copy.run({"self-update", "--check", "--json"}, env);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "{\n  \"status\": \"update_available\",\n  \"current_version\": \"0.1.0\",\n"
            "  \"latest_version\": \"0.2.0\",\n  \"latest_git_sha\": null,\n"
            "  \"asset\": \"orvantis-linux-x86_64\"\n}\n");
  // `update` starts no background check: no state file, and the backup stays.
  EXPECT_FALSE(fs::exists(copy.state()));
  EXPECT_TRUE(fs::exists(copy.exe.string() + ".old"));
}

// With --json a failure is a JSON document for scripts too; the final error
// and the status stay as without it.
TEST(UpdateBinary, ErrorsAreJsonWithJson) {
  Copy copy;
  const std::string message =
      "Máy chủ cập nhật phải dùng https (http chỉ được phép với địa chỉ loopback): http://dl.example.test";
  // Plain http to a host that is not loopback is refused, and the message repeats the URL as
  // given.
  auto r = copy.run({"update", "--json", "--base-url", "http://dl.example.test"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "{\n  \"status\": \"error\",\n  \"error\": \"" + message + "\",\n  \"causes\": []\n}\n");
  EXPECT_EQ(r.err, "Error: " + message + "\n");
  // This manifest is valid but lists no digests, so there is no build for the platform and even
  // --check fails with status 1.
  DownloadServer missing(manifest("0.2.0", std::nullopt, {}), {});
  auto none = copy.run({"update", "--check", "--json", "--base-url", missing.url()});
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.out.find("\"status\": \"error\""), std::string::npos) << none.out;
  EXPECT_NE(none.out.find("Không tìm thấy bản phân phối phù hợp"), std::string::npos) << none.out;
  auto plain = copy.run({"update", "--base-url", "http://dl.example.test"});
  EXPECT_EQ(plain.out, "") << "without --json, nothing on standard output";
  EXPECT_EQ(plain.err, r.err);
}

// Here run() leaves ORVANTIS_NO_AUTO_UPDATE=1 in force and the command itself exits with 1, yet
// the backup must be gone. The check test above is the counterpart: there the update command
// leaves the same file in place.
TEST(UpdateBinary, OtherCommandsRemoveLeftoverBackupEvenWhenDisabled) {
  Copy copy;
  copy.dir.write("bin/orvantis.old", "left over");
  auto r = copy.run({"tray"});
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(fs::exists(copy.exe.string() + ".old"));
  EXPECT_FALSE(fs::exists(copy.state()));
}

}  // namespace
}  // namespace orvantis::testing
