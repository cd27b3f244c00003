/*
 * Covers the steps between a child's raw output and its use: cutting reads into lines, checking
 * UTF-8, removing the secret and spotting milestone lines. All but the splitter are plain
 * functions of their arguments. The splitter keeps state between reads, so its calls form one
 * sequence and cannot be reordered.
 */
#include <gtest/gtest.h>

#include "pangolin/newt_output.hpp"

namespace orvantis::pangolin {
namespace {

TEST(NewtOutput, RedactSecret) {
  const struct {
    std::string line, secret, expected;
  } cases[] = {
      {"secret=abc and abc again", "abc", "secret=[REDACTED] and [REDACTED] again"},
      {"abcabc", "abc", "[REDACTED][REDACTED]"},
      {"aaaa", "aa", "[REDACTED][REDACTED]"},  // non-overlapping, left to right
      {"aaa", "aa", "[REDACTED]a"},
      {"nothing here", "abc", "nothing here"},
      {"line with abc", "", "line with abc"},  // empty secret: unchanged
  };
  for (const auto& c : cases) EXPECT_EQ(redact_secret(c.line, c.secret), c.expected) << c.line;
}

TEST(NewtOutput, MilestoneLines) {
  // Case is ignored, but the word established alone is not enough: "Tunnel ESTABLISHED to peer"
  // counts while "tunnel is being established" does not.
  const struct {
    std::string line;
    bool milestone;
  } cases[] = {
      {"INFO: Websocket Connected", true},
      {"Tunnel ESTABLISHED to peer", true},
      {"WireGuard interface up", true},
      {"wIrEgUaRd", true},
      {"Client authenticated", true},
      {"Successfully registered with server", true},
      {"Connecting to endpoint...", false},
      {"tunnel is being established", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_milestone_line(c.line), c.milestone) << c.line;
}

TEST(NewtOutput, Utf8Check) {
  EXPECT_TRUE(is_valid_utf8("Đã kết nối ✓ 😀"));
  EXPECT_TRUE(is_valid_utf8(""));
  // In order: a byte that never occurs in UTF-8, a sequence cut short, an overlong slash in two
  // bytes, a surrogate, a value above U+10FFFF, and an overlong slash in three bytes.
  for (const std::string bad : {"\xff", "a\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe0\x80\xaf"})
    EXPECT_FALSE(is_valid_utf8(bad));
}

TEST(NewtOutput, LineSplitting) {
  LineSplitter s(16);
  // The unfinished "tw" is held back and completed by the next read.
  EXPECT_EQ(s.feed("one\r\ntw"), std::vector<std::string>{"one"});
  EXPECT_EQ(s.feed("o\n\nthree"), (std::vector<std::string>{"two", ""}));
  // Only the one carriage return next to the newline belongs to the line ending; the earlier one
  // is content and stays.
  EXPECT_EQ(s.feed("\r\r\n"), std::vector<std::string>{"three\r"});
  // Longer than the limit: dropped whole, including the rest after later reads.
  EXPECT_EQ(s.feed("0123456789abcdef-and"), std::vector<std::string>{});
  // " more" is still the tail of the dropped line, so nothing comes out until its newline has
  // passed. "last" has no newline yet and is held.
  EXPECT_EQ(s.feed(" more\nnext\nlast"), std::vector<std::string>{"next"});
  // Hands out the unterminated rest once; after that there is nothing left.
  EXPECT_EQ(s.finish(), std::optional<std::string>("last"));
  EXPECT_EQ(s.finish(), std::nullopt);
}

}  // namespace
}  // namespace orvantis::pangolin
