/*
 * Checks how a token is taken from text and from a file, and when a token file's permissions call
 * for a warning. A table drives the text rules without touching the disk; the file tests then
 * cover what reading adds: an error that names the path, the size bound and, outside Windows, the
 * permission check. Expected messages are user-facing Vietnamese text, so rewording one breaks
 * these tests.
 */
#include <gtest/gtest.h>

#include "config/token_file.hpp"
#include "temp_dir.hpp"

namespace orvantis::config {
namespace {

using testing::TempDir;

TEST(TokenText, TrimsTrailingLineEndsAndRefusesWhatIsNotOneToken) {
  struct Case {
    std::string text;
    std::optional<std::string> token;  // nothing: an error that contains `error`
    std::string error;
  };
  // Sizes kMaxTokenBytes and one more show that the bound is inclusive. The case with a NUL passes
  // length 3 to std::string, because a plain literal would stop at the NUL and test only "a".
  const Case cases[] = {
      {"orv_live_abc", "orv_live_abc", ""},
      {"orv_live_abc\n", "orv_live_abc", ""},
      {"orv_live_abc\r\n\n  \t", "orv_live_abc", ""},
      {"  orv_live_abc", "  orv_live_abc", ""},  // leading spaces are the user's
      {"", std::nullopt, "không chứa token"},
      {"\r\n\n", std::nullopt, "không chứa token"},
      {"one\ntwo\n", std::nullopt, "ký tự điều khiển"},
      {std::string("a\0b", 3), std::nullopt, "ký tự điều khiển"},
      {std::string(kMaxTokenBytes, 'x'), std::string(kMaxTokenBytes, 'x'), ""},
      {std::string(kMaxTokenBytes + 1, 'x'), std::nullopt, "quá lớn"},
  };
  for (const Case& c : cases) {
    auto token = token_from_text(c.text, "tệp token 'f'");
    if (c.token) {
      ASSERT_TRUE(token) << c.text.size() << ": " << token.error().message();
      EXPECT_EQ(*token, *c.token);
    } else {
      ASSERT_FALSE(token) << c.text.size();
      // rfind from position 0 can match only at the start, so the message has to open with the
      // caller's label and a space.
      EXPECT_EQ(token.error().message().rfind("tệp token 'f' ", 0), 0u) << token.error().message();
      EXPECT_NE(token.error().message().find(c.error), std::string::npos) << token.error().message();
    }
  }
}

TEST(TokenFile, ReadsOnceAndNamesTheFileInErrors) {
  TempDir dir;
  const auto path = dir.write("token", "orv_live_abc\n");
  auto token = read_token_file(path);
  ASSERT_TRUE(token) << token.error().full_text();
  EXPECT_EQ(*token, "orv_live_abc");

  auto missing = read_token_file(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "không đọc được tệp token '" + (dir / "missing").string() + "'");
  ASSERT_EQ(missing.error().causes().size(), 1u);

  // A file far over the bound is read no further than one byte past it.
  const auto huge = dir.write("huge", std::string(4 * kMaxTokenBytes, 'x'));
  auto refused = read_token_file(huge);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("quá lớn"), std::string::npos);
}

#ifndef _WIN32
TEST(TokenFile, WarnsWhenOthersMayReadIt) {
  TempDir dir;
  const auto path = dir.write("token", "orv_live_abc");
  namespace fs = std::filesystem;
  // Set explicitly, so the quiet case does not depend on the mode the file was created with.
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(token_file_warning(path), "");
  for (const fs::perms extra : {fs::perms::group_read, fs::perms::others_read}) {
    // This replaces the whole mode, so each pass tests one extra bit alone: 0640, then 0604.
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | extra);
    EXPECT_EQ(token_file_warning(path), "[Orvantis] Cảnh báo: tệp token '" + path.string() +
                                            "' có thể được người dùng khác đọc; hãy giới hạn quyền (chmod 600).\n");
  }
}
#endif

}  // namespace
}  // namespace orvantis::config
