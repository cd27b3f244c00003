/*
 * Pins the exact output of the update command for the three results it can report. outcome_text
 * gives the Vietnamese message for a terminal and outcome_json the form for scripts, both from the
 * same UpdateOutcome. The expected strings are compared whole, so a change in spacing, member
 * order or the final newline fails here.
 */
#include <gtest/gtest.h>

#include "updater/outcome.hpp"

namespace orvantis::updater {
namespace {

// Each variant appears with and without a commit: the text drops the parentheses when there is
// none, while the JSON keeps the member as null. A version given as "0.1.0" or "v0.1.0" prints
// alike in the text but stays as given in the JSON. The last case has quotes in the path, which
// the JSON must escape.
TEST(Outcome, TextAndJsonPerVariant) {
  struct Case {
    UpdateOutcome outcome;
    std::string text, json;
  } cases[] = {
      {UpToDate{"0.1.0", std::nullopt}, "[Orvantis] Bạn đang dùng phiên bản mới nhất: v0.1.0.\n",
       "{\n  \"status\": \"up_to_date\",\n  \"version\": \"0.1.0\",\n  \"git_sha\": null\n}\n"},
      {UpToDate{"v0.1.0", "abc"}, "[Orvantis] Bạn đang dùng phiên bản mới nhất: v0.1.0 (abc).\n",
       "{\n  \"status\": \"up_to_date\",\n  \"version\": \"v0.1.0\",\n  \"git_sha\": \"abc\"\n}\n"},
      {UpdateAvailable{"0.1.0", "0.2.0", "abc", "orvantis-linux-x86_64"},
       "[Orvantis] Đã có bản cập nhật mới: v0.1.0 -> v0.2.0 (abc) (orvantis-linux-x86_64).\n"
       "Chạy `orvantis update` để nâng cấp ngay.\n",
       "{\n  \"status\": \"update_available\",\n  \"current_version\": \"0.1.0\",\n  \"latest_version\": \"0.2.0\",\n"
       "  \"latest_git_sha\": \"abc\",\n  \"asset\": \"orvantis-linux-x86_64\"\n}\n"},
      {UpdateAvailable{"0.1.0", "0.2.0", std::nullopt, "a"},
       "[Orvantis] Đã có bản cập nhật mới: v0.1.0 -> v0.2.0 (a).\nChạy `orvantis update` để nâng cấp ngay.\n",
       "{\n  \"status\": \"update_available\",\n  \"current_version\": \"0.1.0\",\n  \"latest_version\": \"0.2.0\",\n"
       "  \"latest_git_sha\": null,\n  \"asset\": \"a\"\n}\n"},
      {Updated{"0.1.0", "0.2.0", std::nullopt, "a", "/opt/bin/orvantis"},
       "[Orvantis] Đã cập nhật thành công: v0.1.0 -> v0.2.0\n  Gói tải : a\n  Vị trí  : /opt/bin/orvantis\n",
       "{\n  \"status\": \"updated\",\n  \"previous_version\": \"0.1.0\",\n  \"new_version\": \"0.2.0\",\n"
       "  \"new_git_sha\": null,\n  \"asset\": \"a\",\n  \"path\": \"/opt/bin/orvantis\"\n}\n"},
      {Updated{"0.1.0", "0.2.0", "abc", "a", "/opt/bin/\"q\""},
       "[Orvantis] Đã cập nhật thành công: v0.1.0 -> v0.2.0 (abc)\n  Gói tải : a\n  Vị trí  : /opt/bin/\"q\"\n",
       "{\n  \"status\": \"updated\",\n  \"previous_version\": \"0.1.0\",\n  \"new_version\": \"0.2.0\",\n"
       "  \"new_git_sha\": \"abc\",\n  \"asset\": \"a\",\n  \"path\": \"/opt/bin/\\\"q\\\"\"\n}\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome_text(c.outcome), c.text);
    EXPECT_EQ(outcome_json(c.outcome), c.json);
  }
}

// Versions, digests and names come from the manifest: one "v", and no control
// characters on the terminal; the JSON keeps the exact text.
TEST(Outcome, ManifestTextsArePrintedSafely) {
  // Holds an erase-line sequence, a carriage return, a newline and a window-title sequence. In the
  // text each control byte turns into a visible \x and two hex digits, so ESC shows as \x1b and
  // the newline as \x0a.
  const UpdateOutcome available = UpdateAvailable{"0.1.0", "v0.2.0\x1b[2K\r", "ab\ncd", "a\x1b]0;t\x07"};
  EXPECT_EQ(outcome_text(available),
            "[Orvantis] Đã có bản cập nhật mới: v0.1.0 -> v0.2.0\\x1b[2K\\x0d (ab\\x0acd) (a\\x1b]0;t\\x07).\n"
            "Chạy `orvantis update` để nâng cấp ngay.\n");
  // The JSON uses its own escapes, so a parser gets back the original characters, leading "v"
  // included.
  EXPECT_NE(outcome_json(available).find("\"latest_version\": \"v0.2.0\\u001b[2K\\r\""), std::string::npos)
      << outcome_json(available);
  // An upper-case "V" also counts as the prefix: the result is "V0.3.0", not "vV0.3.0".
  const UpdateOutcome updated = Updated{"v0.1.0", "V0.3.0", std::nullopt, "a", "/x"};
  EXPECT_EQ(outcome_text(updated).rfind("[Orvantis] Đã cập nhật thành công: v0.1.0 -> V0.3.0\n", 0), 0u)
      << outcome_text(updated);
  EXPECT_EQ(version_text("0.2.0"), "v0.2.0");
  EXPECT_EQ(version_text("v0.2.0"), "v0.2.0");
  // Empty input is accepted and yields the bare prefix.
  EXPECT_EQ(version_text(""), "v");
}

}  // namespace
}  // namespace orvantis::updater
