/*
 * Covers the text helpers behind the service files: turning broken UTF-8 into printable text,
 * refusing paths with control or shell characters, and escaping for each script format. The
 * validation tests fix which characters are refused and the exact message, which shows broken
 * bytes as the same replacement mark that lossy_utf8 gives.
 */
#include <gtest/gtest.h>

#include "service/text.hpp"
#include "platform/path_text.hpp"

namespace orvantis::service {
namespace {

const std::string kFffd = "\xEF\xBF\xBD";

// A sequence cut short counts as one fault, so E1 80 gives one mark. In ED A0 80 the second byte
// may not follow ED, so each byte is a fault of its own and the result is three marks.
TEST(LossyUtf8, KeepsValidTextAndReplacesEachBrokenSequence) {
  struct Case {
    // Some literals are split because a hex escape takes in every hex digit after it: \xFF
    // directly followed by b would be one escape.
    std::string in, out;
  } cases[] = {
      {"plain/path", "plain/path"},
      {"D:/dự án/ứng dụng", "D:/dự án/ứng dụng"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"a\xFF"
       "b",
       "a" + kFffd + "b"},
      {"\xC3", kFffd},  // truncated at the end
      {"\xE1\x80"
       "x",
       kFffd + "x"},                                        // truncated in the middle: one replacement
      {"\xC0\xAF", kFffd + kFffd},                          // overlong
      {"\xED\xA0\x80", kFffd + kFffd + kFffd},              // surrogate
      {"\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},  // past U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(lossy_utf8(c.in), c.out) << c.in;
}

TEST(ValidateServicePath, RefusesControlAndShellCharacters) {
  // The NUL needs the count constructor, as a literal would end at it and give an empty string. C2
  // 80 to C2 9F are the UTF-8 forms of the control characters U+0080 to U+009F.
  const std::vector<std::string> unsafe = {
      "\"",       "$",        "&",       "<", ">", "^", "`", "|", "\t", "\n", "\x1F", "\x7F", std::string(1, '\0'),
      "\xC2\x80", "\xC2\x85", "\xC2\x9F"};
  for (const std::string& bad : unsafe) {
    const std::string path = "/tmp/a" + bad + "b.toml";
    auto result = validate_service_path(platform::path_from_utf8(path), "config");
    ASSERT_FALSE(result) << path;
    EXPECT_EQ(result.error().message(),
              "Đường dẫn config chứa ký tự điều khiển hoặc ký tự shell không an toàn: " + path);
  }
}

// C2 A0 is U+00A0, just past the refused control range. The lone 80 is broken UTF-8 and not the
// control U+0080, so it passes.
TEST(ValidateServicePath, AcceptsOrdinaryPathCharacters) {
  for (std::string good : {"C:\\Program Files\\O'Brien\\orvantis.exe", "/home/u/50% off/!x.toml", "a;b(c)=d#e~f",
                           "\xC2\xA0nbsp", "Nguyễn/‘quoted’", "\x80invalid"}) {
    EXPECT_TRUE(validate_service_path(platform::path_from_utf8(good), "binary")) << good;
  }
}

TEST(ValidateServicePath, ShowsInvalidBytesReplaced) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows file names are UTF-16: they hold no invalid bytes";
#endif
  // The ampersand causes the refusal; FF is there to be shown as U+FFFD in the message.
  auto result = validate_service_path("/x\xFF&", "binary");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "Đường dẫn binary chứa ký tự điều khiển hoặc ký tự shell không an toàn: /x" + kFffd + "&");
}

// Escaping may double, replace or drop: batch turns 50% into 50%% but leaves out ! and &, and the
// control characters in these rows vanish.
TEST(Escape, EachTargetQuotesItsOwnSpecialCharacters) {
  struct Case {
    std::string (*escape)(std::string_view);
    std::string in, out;
  } cases[] = {
      {escape_powershell, "C:\\O'Brien\\a''b", "C:\\O''Brien\\a''''b"},
      // PowerShell also ends a single-quoted string at the typographic quotes.
      {escape_powershell, "x‘y’z‚w‛", "x‘‘y’’z‚‚w‛‛"},
      {escape_powershell,
       "a\tb\x7F"
       "c\xC2\x85"
       "d\"$",
       "abcd\"$"},
      {escape_batch, "C:\\50%\\100%%", "C:\\50%%\\100%%%%"},
      {escape_batch, "a!b\"c&d<e>f^g|h'i", "abcdefgh'i"},
      {escape_batch, "a\r\nb\xC2\x9F", "ab"},
      {escape_systemd, "/opt/50% off/a\\b", "/opt/50%% off/a\\\\b"},
      {escape_systemd, "it's \"q\" $HOME", "it's \\\"q\\\" $$HOME"},
      {escape_systemd, "a\nb", "ab"},
      {escape_xml, "a&b<c>d'e\"f", "a&amp;b&lt;c&gt;d'e\"f"},
      {escape_xml,
       "a\x01"
       "b",
       "ab"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.escape(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace orvantis::service
