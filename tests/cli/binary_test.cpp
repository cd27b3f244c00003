/*
 * Runs the built program as a child process and checks its exit status and what lands on each
 * stream. The tests go through run_orvantis, which gives each call a home directory of its own, so
 * no login left by another run can change a result. Success gives 0, a usage error 2 and a failure
 * while running 1, the last with a line that starts with "Error: " on standard error.
 */
#include <gtest/gtest.h>

#include "run_binary.hpp"

namespace orvantis::testing {
namespace {

const std::string kNotLoggedIn = "Chưa đăng nhập Orvantis. Chạy `orvantis login` hoặc truyền --token trước.";

TEST(Binary, ExitStatusesAndStreams) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out_part, err_part;
  } cases[] = {
      {{"--version"}, 0, "orvantis 0.1.0\n", ""},         {{"--help"}, 0, "Subcommands", ""},
      {{"help", "service"}, 0, "uninstall", ""},          {{"http", "70000"}, 2, "", "Usage:"},
      {{"login", "--token", "x"}, 2, "", "--token"},      {{"service"}, 2, "", "status"},
      {{"tray"}, 1, "", "Error: " + kNotLoggedIn + "\n"},
  };
  for (const auto& c : cases) {
    auto r = run_orvantis(c.args);
    EXPECT_EQ(r.status, c.status) << c.args.front() << "\n" << r.err;
    // An empty part means that the stream is not checked, not that it must be empty.
    if (!c.out_part.empty()) {
      EXPECT_NE(r.out.find(c.out_part), std::string::npos) << r.out;
    }
    if (!c.err_part.empty()) {
      EXPECT_NE(r.err.find(c.err_part), std::string::npos) << r.err;
    }
  }
}

TEST(Binary, NoSubcommandWithoutLoginPrintsTheTrayHint) {
  auto r = run_orvantis({});
  // With no arguments a missing login is a hint on standard output and status 0, while an explicit
  // `tray` fails with 1.
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "Chưa đăng nhập Orvantis. Hãy chạy `orvantis login` hoặc `orvantis login <TOKEN>` trước khi mở chế độ "
            "System Tray.\n");
  EXPECT_EQ(r.err, "");
}

TEST(Binary, TrayWithoutLoginIsExactlyOneErrorLine) {
  auto r = run_orvantis({"tray"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: " + kNotLoggedIn + "\n");
  EXPECT_EQ(r.out, "");
}

TEST(Binary, BrokenCredentialsFileStopsTheCommandAndStaysUntouched) {
  TempDir dir;
  const std::string text = "control_url = \"u\"\ntoken = \"secret-token\"\n";
  const auto path = dir.write("credentials.toml", text);
  // The last case shows that --token does not bypass the file: it is still read, and its missing
  // field ends the run.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"tray"}, {}, {"--token", "t", "tray"}}) {
    auto r = run_orvantis(args, {"ORVANTIS_CREDS_FILE=" + path.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: missing field `edge_addr`\n");
    // Standard error is compared whole above, so only standard output has to be searched for the
    // token.
    EXPECT_EQ(r.out.find("secret-token"), std::string::npos);
  }
  EXPECT_EQ(TempDir::read(path), text);
}

// Nothing listens on port 1: the first grant fails before any state is shown.
TEST(Binary, TrayWhoseFirstGrantFailsEndsWithThatError) {
  auto r = run_orvantis({"--token", "x", "--control-url", "https://127.0.0.1:1", "tray"});
  EXPECT_EQ(r.status, 1);
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(r.err.rfind("Error: ", 0), 0u) << r.err;
  EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace orvantis::testing
