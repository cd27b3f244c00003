/*
 * Checks the parts of the diagnose command that need no connection: parsing arguments, splitting a
 * target into host and port, reading an HTTP date, judging clock skew and rendering steps as a
 * table or as JSON. Arguments go through parse_cli with string streams in place of the terminal.
 * The two report tests share kSteps, whose second entry has failed and carries a raw escape byte,
 * so that both renderings are tried on the same difficult text.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <sstream>

#include "cli/args.hpp"
#include "cli/diagnose.hpp"
#include "control/account_check.hpp"

namespace orvantis::cli {
namespace {

// The error text is copied out only when the caller passes `err`; what the parser writes to `out`
// is dropped.
ParseOutcome parse_diagnose(const std::vector<std::string>& args, std::string* err = nullptr) {
  std::ostringstream out, errors;
  ParseOutcome outcome = parse_cli(args, out, errors);
  if (err != nullptr) *err = errors.str();
  return outcome;
}

TEST(DiagnoseArgs, OptionsTargetsAndGlobals) {
  // Cleared so that values from the calling shell cannot stand in for the options given below.
  // This lasts for the rest of the process.
  for (const char* name : {"ORVANTIS_TOKEN", "ORVANTIS_EDGE_ADDR", "ORVANTIS_CONTROL_URL"}) ::unsetenv(name);
  auto parsed = parse_diagnose({"diagnose", "3000", "db.local:5432", "[::1]:22", "--json", "--region", "sg",
                                "--insecure-dev-tls", "--token", "t", "--edge-addr", "127.0.0.1:4443"});
  ASSERT_TRUE(parsed.cli);
  const auto& cmd = std::get<command::Diagnose>(*parsed.cli->command);
  EXPECT_EQ(cmd.targets, (std::vector<std::string>{"3000", "db.local:5432", "[::1]:22"}));
  EXPECT_TRUE(cmd.json);
  EXPECT_TRUE(cmd.insecure_dev_tls);
  EXPECT_EQ(cmd.region, "sg");
  EXPECT_EQ(parsed.cli->token, "t");
  EXPECT_EQ(parsed.cli->edge_addr, "127.0.0.1:4443");

  auto bare = parse_diagnose({"diagnose"});
  ASSERT_TRUE(bare.cli);
  // Comparing with a default-constructed command checks its fields together: a bare `diagnose`
  // must leave them at their defaults.
  EXPECT_EQ(std::get<command::Diagnose>(*bare.cli->command), command::Diagnose{});
}

TEST(DiagnoseArgs, TargetsThatAreNeitherPortNorHostPortAreUsageErrors) {
  // Ports must lie in 1..=65535, neither host nor port may be empty, and a hexadecimal port such
  // as 0x50 is refused.
  for (const char* target : {"0", "70000", "abc", "host:", ":80", "host:0", "host:99999", "host:0x50"}) {
    std::string err;
    auto parsed = parse_diagnose({"diagnose", target}, &err);
    EXPECT_FALSE(parsed.cli) << target;
    EXPECT_EQ(parsed.exit_code, 2) << target;
    EXPECT_NE(err.find("is not a port (1..=65535) or host:port"), std::string::npos) << err;
  }
}

TEST(DiagnoseArgs, TargetMeaning) {
  using Pair = std::pair<std::string, std::string>;
  // A bare port means the IPv4 loopback. Brackets only delimit an IPv6 host and are dropped, so
  // "[::1]:22" gives "::1" and "22".
  EXPECT_EQ(diagnose_target("3000"), Pair("127.0.0.1", "3000"));
  EXPECT_EQ(diagnose_target("localhost:8080"), Pair("localhost", "8080"));
  EXPECT_EQ(diagnose_target("[::1]:22"), Pair("::1", "22"));
  EXPECT_EQ(diagnose_target("65535"), Pair("127.0.0.1", "65535"));
  EXPECT_FALSE(diagnose_target(""));
}

TEST(HttpDate, ReadsTheFormServersSend) {
  // The epoch itself must give 0 and not "no value", and 29 Feb 2028 needs the leap day. A zone
  // other than GMT, an unknown month or hour 25 gives nothing.
  const struct {
    const char* text;
    std::optional<std::int64_t> seconds;
  } cases[] = {
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Tue, 29 Feb 2028 23:59:59 GMT", 1835481599},
      {"Tue, 15 Dec 2026 21:00:00 GMT", 1797368400},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 06 Foo 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 25:49:37 GMT", std::nullopt},
      {"yesterday", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(control::http_date_seconds(c.text), c.seconds) << c.text;
}

TEST(DiagnoseClock, SixtySecondsEitherWayPassesAndMoreFailsWithAHint) {
  const struct {
    std::int64_t skew;
    bool ok;
    const char* shown;
  } cases[] = {{0, true, "lệch 0 s"},
               {60, true, "lệch +60 s"},
               {-60, true, "lệch -60 s"},
               {61, false, "lệch +61 s"},
               {-3600, false, "lệch -3600 s"}};
  for (const auto& c : cases) {
    // The skew shown is the first time minus the second: 1800000061 against 1800000000 reads +61 s
    // and fails, since 60 is the last value that passes.
    const DiagnoseStep step = clock_step(1'800'000'000 + c.skew, 1'800'000'000);
    EXPECT_EQ(step.step, "clock");
    EXPECT_EQ(step.ok, c.ok) << c.skew;
    EXPECT_NE(step.detail.find(c.shown), std::string::npos) << step.detail;
    // Compares two bools, so the NTP hint must be there on failure and absent on success.
    EXPECT_EQ(step.detail.find("NTP") != std::string::npos, !c.ok) << step.detail;
  }
}

const std::vector<DiagnoseStep> kSteps = {
    {"tcp", true, 3, "đã kết nối 127.0.0.1:4443"},
    {"hello", false, 12, "Edge từ chối (Unauthorized): \x1b[2Jbad"},
};

// Padding counts displayed characters, not bytes: "LỖI" takes 3 columns but more bytes, and gets 6
// spaces where "OK" gets 7.
TEST(DiagnoseReport, TableAlignsVietnameseColumnsAndEscapesControls) {
  EXPECT_EQ(diagnose_table(kSteps),
            "  BƯỚC   KẾT QUẢ  THỜI GIAN  CHI TIẾT\n"
            "  tcp    OK       3 ms       đã kết nối 127.0.0.1:4443\n"
            "  hello  LỖI      12 ms      Edge từ chối (Unauthorized): \\x1b[2Jbad\n");
}

TEST(DiagnoseReport, JsonIsAnArrayOfStepsInOrder) {
  const auto parsed = nlohmann::json::parse(diagnose_json(kSteps));
  ASSERT_TRUE(parsed.is_array());
  ASSERT_EQ(parsed.size(), 2U);
  EXPECT_EQ(parsed[0],
            (nlohmann::json{{"step", "tcp"}, {"ok", true}, {"ms", 3}, {"detail", "đã kết nối 127.0.0.1:4443"}}));
  EXPECT_EQ(parsed[1]["ok"], false);
  // Parsing undoes the JSON escapes, so the raw escape byte is back here, while the table shows it
  // as visible text.
  EXPECT_EQ(parsed[1]["detail"], "Edge từ chối (Unauthorized): \x1b[2Jbad");
  EXPECT_EQ(diagnose_json({}), "[]\n");
}

}  // namespace
}  // namespace orvantis::cli
