// An update and the background check on a full disk or in a read-only folder:
// the error names the file, the running executable and the state file stay
// as they were, and no temporary file is left.
#include <gtest/gtest.h>

#include "download_server.hpp"
#include "support.hpp"
#include "tests/support/small_disk.hpp"
#include "updater/auto_update.hpp"
#include "updater/run.hpp"

namespace orvantis::updater {
namespace {

using testing::DownloadServer;
using testing::kLinuxAsset;
using testing::manifest;
using testing::sha256_hex;
using testing::SmallDisk;
using testing::TempDir;
namespace fs = std::filesystem;

// Bigger than what is left on a full disk, whatever the page size.
const std::string kLargeNewBuild = "#!/bin/sh\n" + std::string(256 * 1024, '#') + "\necho new build\n";

TEST(UpdateOnAFullDisk, KeepsTheRunningExecutable) {
  DownloadServer server(manifest("0.2.0", std::nullopt, {{kLinuxAsset, sha256_hex(kLargeNewBuild)}}),
                        {{kLinuxAsset, kLargeNewBuild}});
  for (const auto& fault : testing::kDiskFaults) {
    SmallDisk disk(128 * 1024);
    if (!disk.unavailable().empty()) GTEST_SKIP() << disk.unavailable();
    const fs::path exe = disk.write("bin/orvantis", "old build");
    fault.apply(disk);
    auto outcome = testing::run_sync(run_update(testing::test_config(server.url(), exe)));
    ASSERT_FALSE(outcome) << fault.name;
    const std::string message = outcome.error().message();
    EXPECT_NE(message.find("không ghi được file '" + exe.parent_path().string() + "/"), std::string::npos) << message;
    EXPECT_NE(message.find("(os error " + std::to_string(fault.code) + ")"), std::string::npos) << message;
    EXPECT_EQ(TempDir::read(exe), "old build") << fault.name;
    EXPECT_EQ(testing::folder_names(exe.parent_path()), std::vector<std::string>{"orvantis"}) << fault.name;
  }
}

TEST(UpdateOnAFullDisk, BackgroundCheckKeepsItsStateFile) {
  for (const auto& fault : testing::kDiskFaults) {
    SmallDisk disk(64 * 1024);
    if (!disk.unavailable().empty()) GTEST_SKIP() << disk.unavailable();
    const fs::path state = disk.write("Orvantis/auto-update-state.json", "{\"last_checked_unix\":1}");
    fault.apply(disk);
    AutoUpdateDeps deps;
    deps.now_unix = [] { return std::uint64_t{1'800'000'000}; };
    deps.state_file = state;
    deps.make_config = [](bool) -> Result<UpdaterConfig> { return Error("no executable here"); };
    deps.notice = [](std::string_view) {};
    run_auto_update(deps);  // a state that cannot be written is ignored, as before
    EXPECT_EQ(TempDir::read(state), "{\"last_checked_unix\":1}") << fault.name;
    EXPECT_TRUE(SmallDisk::leftovers(state.parent_path()).empty()) << fault.name;
  }
}

}  // namespace
}  // namespace orvantis::updater
