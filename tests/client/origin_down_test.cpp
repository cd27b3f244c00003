#include <gtest/gtest.h>

#include "client/origin_down.hpp"
#include "tests/support/manual_clock.hpp"

namespace orvantis::testing {
namespace {

using std::chrono::seconds;

// One warning per local target per minute, by the process clock.
TEST(OriginDown, WarnsOncePerTargetPerMinute) {
  ManualClock manual;
  const ProcessClockScope scope(manual.clock());
  const std::string a = "127.0.0.1:10001-warn-test", b = "127.0.0.1:10002-warn-test";
  EXPECT_TRUE(client::origin_warning_due(a));
  EXPECT_FALSE(client::origin_warning_due(a));
  EXPECT_TRUE(client::origin_warning_due(b));
  manual.advance(seconds(59));
  EXPECT_FALSE(client::origin_warning_due(a));
  manual.advance(seconds(1));
  EXPECT_TRUE(client::origin_warning_due(a));
  EXPECT_FALSE(client::origin_warning_due(a));
}

// The page names the target (escaped) and the time, and its length is exact.
TEST(OriginDown, AnswerNamesTheTargetAndTheTime) {
  const auto when = std::chrono::sys_days{std::chrono::year{2026} / 12 / 15} + std::chrono::hours(17) +
                    std::chrono::minutes(5) + seconds(9);
  const std::string answer = client::origin_down_answer("<b>&:1", when, false);
  ASSERT_EQ(answer.rfind("HTTP/1.1 502 Bad Gateway\r\n", 0), 0u) << answer;
  const auto split = answer.find("\r\n\r\n");
  ASSERT_NE(split, std::string::npos);
  const std::string head = answer.substr(0, split), page = answer.substr(split + 4);
  EXPECT_NE(head.find("\r\nContent-Length: " + std::to_string(page.size())), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nConnection: close"), std::string::npos) << head;
  EXPECT_NE(page.find("<code>&lt;b&gt;&amp;:1</code>"), std::string::npos) << page;
  EXPECT_EQ(page.find("<b>"), std::string::npos) << page;
  EXPECT_NE(page.find("Thời điểm: 2026-12-15 17:05:09 UTC"), std::string::npos) << page;
  // A HEAD request gets the same head and no page.
  EXPECT_EQ(client::origin_down_answer("<b>&:1", when, true), answer.substr(0, split + 4));
}

}  // namespace
}  // namespace orvantis::testing
