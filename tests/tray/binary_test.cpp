// `orvantis tray` on Linux: the worker runs headless with the carried
// stand-in newt, prints each state as a line, and Ctrl+C ends it cleanly.

#include <gtest/gtest.h>
#include <signal.h>

#include "control_plane.hpp"
#include "process.hpp"
#include "support.hpp"

namespace orvantis::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A distinctive value, so that finding it anywhere in the output can only mean the program printed
// it.
const std::string kSecret = "trayS3cr3t-991";

json grant_reply() {
  return reply(200, {{"ok", true},
                     {"data",
                      {{"endpoint", "https://pangolin.test:8443"},
                       {"wildcard_domain", "*.p.test"},
                       {"site_id", "s1"},
                       {"pangolin_site_id", 7},
                       {"nice_id", "brave-otter"},
                       {"newt_id", "newt-abc"},
                       {"newt_secret", kSecret},
                       {"tunnels", json::array()}}}});
}

TEST(TrayBinary, HeadlessTrayPrintsStatesUntilCtrlC) {
  ControlPlane cp({{"GET /api/v1/pangolin/grant", grant_reply()}});
  // Running with no subcommand must behave just like "tray", so both go through the same checks,
  // each with a fresh home directory.
  for (const auto& args : {std::vector<std::string>{"tray"}, std::vector<std::string>{}}) {
    TempDir home;
    // ORVANTIS_BIN must be set in the environment of the test, as it names the program to start.
    std::vector<std::string> argv = {std::getenv("ORVANTIS_BIN"), "--control-url", cp.url(), "--token", "tok"};
    argv.insert(argv.end(), args.begin(), args.end());
    // Home, data and credentials all point into the temporary directory, which keeps the run away
    // from the user's own files. SSL_CERT_FILE makes the program accept the test control plane's
    // certificate.
    Process proc(argv, {"HOME=" + home.path().string(), "XDG_DATA_HOME=" + (home / "data").string(),
                        "ORVANTIS_CREDS_FILE=" + (home / "creds.toml").string(), "SSL_CERT_FILE=" + test_ca_file(),
                        "ORVANTIS_NO_AUTO_UPDATE=1", "NO_COLOR=1"});
    const std::string starting = "Orvantis • Đang khởi động (Newt 1.20.0)\n";
    const std::string connected = "Orvantis • Đang kết nối (Newt 1.20.0)\n";
    ASSERT_TRUE(proc.wait_out(connected)) << proc.out() << proc.err();
    // rfind from position 0 can match only at the start, so this checks that the starting line
    // came first.
    EXPECT_EQ(proc.out().rfind(starting, 0), 0u) << proc.out();
    const fs::path newt = home / "data/Orvantis/bin/newt-1.20.0";
    EXPECT_FALSE(pids_running(newt).empty());

    proc.signal(SIGINT);
    EXPECT_EQ(proc.wait_exit(), 0);
    // The child must be gone once the tray has exited; the check before the signal shows that it
    // was running, so this one cannot pass by accident.
    EXPECT_TRUE(pids_running(newt).empty());
    EXPECT_NE(proc.out().find("\n[Orvantis] Đang tắt tiến trình newt an toàn...\n"), std::string::npos);
    EXPECT_EQ(proc.err(), "");
    EXPECT_EQ((proc.out() + proc.err()).find(kSecret), std::string::npos);
  }
}

}  // namespace
}  // namespace orvantis::testing
