/*
 * Tests the background update from its on/off switch and six-hour timer up to complete runs of
 * run_auto_update. AutoUpdateDeps supplies the clock, state file, configuration and notice output,
 * and Harness ties these to a temporary folder and a fixed time while DownloadServer plays the
 * update server. A run first looks at the state file, then makes the configuration, records the
 * time, and only then contacts the server. The tests fix that order, since it decides whether a
 * failed run holds off the next one.
 */
#include <gtest/gtest.h>

#include <map>

#include "download_server.hpp"
#include "updater/auto_update.hpp"

namespace orvantis::updater {
namespace {

using testing::DownloadServer;
using testing::kLinuxAsset;
using testing::manifest;
using testing::sha256_hex;
using testing::TempDir;
namespace fs = std::filesystem;

TEST(AutoUpdate, EnvironmentSwitches) {
  using Env = std::map<std::string, std::string>;
  // ORVANTIS_NO_AUTO_UPDATE is looked at first, then ORVANTIS_AUTO_UPDATE, then CI. A value that
  // is not recognised falls through to the next, so "maybe" with CI=1 ends up disabled by CI.
  // Words count in all lower or all upper case but not mixed: "FALSE" disables, "No" does not. For
  // CI any text that is not blank disables, even "false".
  struct Case {
    Env env;
    bool enabled;
  } cases[] = {
      {{}, true},
      {{{"ORVANTIS_NO_AUTO_UPDATE", "1"}, {"ORVANTIS_AUTO_UPDATE", "1"}}, false},
      {{{"ORVANTIS_NO_AUTO_UPDATE", " yes "}}, false},
      {{{"ORVANTIS_NO_AUTO_UPDATE", "True"}}, true},
      {{{"ORVANTIS_NO_AUTO_UPDATE", "0"}, {"CI", "1"}}, false},
      {{{"ORVANTIS_AUTO_UPDATE", "1"}, {"CI", "true"}}, true},
      {{{"ORVANTIS_AUTO_UPDATE", "TRUE"}, {"CI", "1"}}, true},
      {{{"ORVANTIS_AUTO_UPDATE", "no"}}, false},
      {{{"ORVANTIS_AUTO_UPDATE", "FALSE"}}, false},
      {{{"ORVANTIS_AUTO_UPDATE", "No"}}, true},
      {{{"ORVANTIS_AUTO_UPDATE", "maybe"}, {"CI", "1"}}, false},
      {{{"ORVANTIS_AUTO_UPDATE", ""}, {"CI", "1"}}, false},
      {{{"CI", ""}}, true},
      {{{"CI", "  "}}, true},
      {{{"CI", "false"}}, false},
  };
  for (const auto& c : cases) {
    // Returns nullopt for an unset name and the text, possibly empty, for a set one. It refers to
    // c, so it is valid for this iteration only.
    EnvLookup env = [&](const char* name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    std::string shown;
    for (const auto& [k, v] : c.env) shown += k + "=" + v + " ";
    EXPECT_EQ(auto_update_enabled(env), c.enabled) << shown;
  }
}

TEST(AutoUpdate, StateFileDecidesWhetherToCheck) {
  const std::uint64_t now = 1'700'000'000;
  // The interval is 21600 seconds and its end is inclusive: a check 21599 seconds ago is too
  // recent, one 21600 seconds ago is due. State that is missing, malformed, negative or of the
  // wrong type counts as never checked, so a damaged file cannot block updates.
  struct Case {
    std::optional<std::string> text;
    bool due;
  } cases[] = {
      {std::nullopt, true},
      {"{\"last_checked_unix\":" + std::to_string(now - 21599) + "}", false},
      {"{\"last_checked_unix\":" + std::to_string(now - 21600) + "}", true},
      {"{\"last_checked_unix\":" + std::to_string(now + 5000) + "}", false},
      {"{}", true},
      {"not json", true},
      {"{\"last_checked_unix\":-5}", true},
      {"{\"last_checked_unix\":\"1\"}", true},
      {" { \"last_checked_unix\" : " + std::to_string(now) + " , \"x\": 1 } ", false},
      // Too deep to parse safely: treated as unreadable.
      {"{\"last_checked_unix\":" + std::to_string(now) + ",\"x\":" + std::string(300'000, '[') + "}", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(check_due(c.text ? parse_state(*c.text) : std::nullopt, now), c.due) << c.text.value_or("(none)");
  // A future time holds checks off until six hours after it.
  const AutoUpdateState future{now + 100};
  // With the stored time 100 seconds ahead, checks resume at now + 21700. Subtracting unsigned
  // values without a guard would wrap for a future time and make it look long past.
  EXPECT_FALSE(check_due(future, now + 100 + 21599));
  EXPECT_TRUE(check_due(future, now + 100 + 21600));
  // The exact text matters, as the run tests below compare the whole state file with it.
  EXPECT_EQ(format_state(AutoUpdateState{now}), "{\"last_checked_unix\":1700000000}");
}

TEST(AutoUpdate, StateFileLivesUnderLocalData) {
  // Only the last two parts of the path are compared, because what precedes them depends on the
  // user's environment.
  EXPECT_EQ(state_file_path().filename(), "auto-update-state.json");
  EXPECT_EQ(state_file_path().parent_path().filename(), "Orvantis");
}

using testing::kNewBuild;
constexpr std::uint64_t kNow = 1'800'000'000;

// The task wired to a test server, a stand-in executable and a fixed clock.
struct Harness {
  // Must stay the first member: exe and state are initialised from it, and members are initialised
  // in declaration order.
  TempDir dir;
  fs::path exe = dir.write("bin/orvantis", "old build");
  // Just a path at this point; unless a test writes there, the run has to create the folders as
  // well.
  fs::path state = dir / "data/Orvantis/auto-update-state.json";
  std::vector<std::string> notices;
  int configs_made = 0;
  bool config_fails = false;

  // The callbacks hold this, so the Harness must stay in place for as long as the returned deps
  // are used.
  AutoUpdateDeps deps(const std::string& url) {
    AutoUpdateDeps d;
    d.now_unix = [] { return kNow; };
    d.state_file = state;
    d.make_config = [this, url](bool check_only) -> Result<UpdaterConfig> {
      // Counted before the failure switch, so a failed attempt counts too and zero means that no
      // configuration was requested.
      ++configs_made;
      if (config_fails) return Error("no exe");
      auto c = testing::test_config(url, exe);
      c.check_only = check_only;
      return c;
    };
    // The text is copied, since a string_view need not stay valid after the call.
    d.notice = [this](std::string_view text) { notices.emplace_back(text); };
    return d;
  }
};

TEST(AutoUpdate, InstallsNewerBuildAndSaysSo) {
  Harness h;
  DownloadServer server(manifest("0.3.0", std::nullopt, {{kLinuxAsset, sha256_hex(kNewBuild)}}),
                        {{kLinuxAsset, kNewBuild}});
  run_auto_update(h.deps(server.url()));
  EXPECT_EQ(TempDir::read(h.state), "{\"last_checked_unix\":1800000000}");
  EXPECT_EQ(TempDir::read(h.exe), kNewBuild);
  // The manifest is fetched twice, once for the check and once more by the install, before the
  // file itself is downloaded.
  const std::vector<std::string> paths = {"/artifact-manifest.json", "/artifact-manifest.json",
                                          "/orvantis-linux-x86_64"};
  EXPECT_EQ(server.paths(), paths);
  EXPECT_EQ(h.notices, std::vector<std::string>{
                           "[Orvantis] Đã tự động cập nhật CLI lên v0.3.0 (áp dụng từ lần chạy tiếp theo).\n"});
}

TEST(AutoUpdate, FailedInstallOnlyHints) {
  Harness h;
  // The digest is not that of the served file, so the check finds 0.3.0 but the install fails. The
  // old executable must survive and the user is told to update by hand.
  DownloadServer server(manifest("0.3.0", std::nullopt, {{kLinuxAsset, std::string(64, '0')}}),
                        {{kLinuxAsset, kNewBuild}});
  run_auto_update(h.deps(server.url()));
  EXPECT_EQ(TempDir::read(h.exe), "old build");
  EXPECT_EQ(h.notices, std::vector<std::string>{"[Orvantis] Đã có bản mới Orvantis CLI v0.3.0 — chạy `orvantis update` "
                                                "(hoặc `sudo orvantis update`) để nâng cấp.\n"});
}

TEST(AutoUpdate, QuietWhenUpToDateOrServerFails) {
  struct Case {
    const char* what;
    nlohmann::json manifest_reply;
  } cases[] = {
      {"up to date", testing::reply(200, manifest("0.1.0", std::nullopt, {{kLinuxAsset, sha256_hex(kNewBuild)}}))},
      {"server error", testing::reply(503, "down")},
  };
  for (const auto& c : cases) {
    Harness h;
    // Unreadable state makes the check due and must then be replaced by valid text.
    h.dir.write("data/Orvantis/auto-update-state.json", "not json");
    DownloadServer server(nlohmann::json::object(), {}, {{"GET /artifact-manifest.json", c.manifest_reply}});
    run_auto_update(h.deps(server.url()));
    EXPECT_TRUE(h.notices.empty()) << c.what;
    // A single request shows that neither case went on to install.
    EXPECT_EQ(server.paths(), std::vector<std::string>{"/artifact-manifest.json"}) << c.what;
    // Written before the network, so a failing check also waits six hours.
    EXPECT_EQ(TempDir::read(h.state), "{\"last_checked_unix\":1800000000}") << c.what;
  }
}

TEST(AutoUpdate, RecentCheckOrUnknownExecutableSkipsEverything) {
  DownloadServer server(manifest("0.3.0", std::nullopt, {{kLinuxAsset, sha256_hex(kNewBuild)}}),
                        {{kLinuxAsset, kNewBuild}});
  Harness recent;
  // One second short of six hours, so the run must end before it asks for a configuration and
  // leave the file as it was.
  const std::string recent_state = "{\"last_checked_unix\":" + std::to_string(kNow - 21599) + "}";
  recent.dir.write("data/Orvantis/auto-update-state.json", recent_state);
  run_auto_update(recent.deps(server.url()));
  EXPECT_EQ(TempDir::read(recent.state), recent_state);
  EXPECT_EQ(recent.configs_made, 0);

  Harness no_exe;
  no_exe.config_fails = true;
  run_auto_update(no_exe.deps(server.url()));
  // With no usable configuration the time is not recorded, so the next run may try again at once.
  EXPECT_FALSE(fs::exists(no_exe.state));
  // Both harnesses share the server, so this covers the two runs together.
  EXPECT_TRUE(server.paths().empty());
  EXPECT_EQ(TempDir::read(no_exe.exe), "old build");
}

}  // namespace
}  // namespace orvantis::updater
