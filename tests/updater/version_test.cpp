/*
 * Checks the two decisions behind "is there something newer": parse_version reads a version text
 * leniently, and update_due compares two versions and, when they are equal, their commits. Parsing
 * has no error result, so odd input must still give a defined value. Both tests are tables with
 * one input per row.
 */
#include <gtest/gtest.h>

#include "updater/version.hpp"

namespace orvantis::updater {
namespace {

// The expected values are three numbers, a flag that is true when there is no pre-release part,
// and that part's text. A missing, empty or non-numeric component counts as 0, as does one too big
// for 64 bits; components after the third are ignored.
TEST(Version, ParsesLooseVersionTexts) {
  struct Case {
    const char* text;
    ParsedVersion expected;
  } cases[] = {
      {"0.1.0", {0, 1, 0, true, ""}},
      {"v0.1.0", {0, 1, 0, true, ""}},
      {" vV1.2.3 ", {1, 2, 3, true, ""}},
      {"0.2", {0, 2, 0, true, ""}},
      {"1.0.0-beta.2", {1, 0, 0, false, "beta.2"}},
      {"1.0.0-rc1-x", {1, 0, 0, false, "rc1-x"}},
      {"1.2.3+build.7", {1, 2, 3, true, ""}},
      {"1.2+build.3", {1, 2, 0, true, ""}},
      {"+1.2.3", {0, 0, 0, true, ""}},  // the core ends at its first "+"
      {"1.x.3", {1, 0, 3, true, ""}},
      {"1..3.4.5", {1, 0, 3, true, ""}},
      {"", {0, 0, 0, true, ""}},
      {"-rc", {0, 0, 0, false, "rc"}},
      {"18446744073709551615.18446744073709551616", {18446744073709551615ull, 0, 0, true, ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_version(c.text), c.expected) << c.text;
}

// A higher version is due and a lower one is not, whatever the commits say. Pre-release numbers
// compare as numbers, so beta.2 is older than beta.10. For equal versions both commits must be
// known and differ: "def" against "abc" is due, while " ABC " equals "abc" once trimmed and
// compared without case. A blank, absent or "unknown" commit decides nothing.
TEST(Version, DecidesWhetherAnUpdateIsDue) {
  using Sha = std::optional<std::string>;
  struct Case {
    const char* latest;
    Sha latest_sha;
    const char* current;
    Sha current_sha;
    bool due;
  } cases[] = {
      {"v0.1.0", std::nullopt, "0.1.0", "abc", false},
      {"0.1.0-rc1", "zzz", "0.1.0", "abc", false},
      {"0.1.1", std::nullopt, "0.1.0", "abc", true},
      {"0.2", std::nullopt, "0.2.0", std::nullopt, false},
      {"1.0.0-beta.2", std::nullopt, "1.0.0-beta.10", std::nullopt, true},
      {"1.0.0", std::nullopt, "1.0.0-beta", std::nullopt, true},
      {"0.0.9", "fff", "0.1.0", "abc", false},
      {"0.1.0", "unknown", "0.1.0", "abc", false},
      {"0.1.0", "", "0.1.0", "abc", false},
      {"0.1.0", "  ", "0.1.0", "abc", false},
      {"0.1.0", std::nullopt, "0.1.0", "abc", false},
      {"0.1.0", "def", "0.1.0", "abc", true},
      {"0.1.0", " ABC ", "0.1.0", "abc", false},
      {"0.1.0", "def", "0.1.0", std::nullopt, false},
      {"0.1.0", "def", "0.1.0", "unknown", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(update_due(c.latest, c.latest_sha, c.current, c.current_sha), c.due)
        << c.latest << " " << c.latest_sha.value_or("-") << " vs " << c.current << " " << c.current_sha.value_or("-");
}

}  // namespace
}  // namespace orvantis::updater
