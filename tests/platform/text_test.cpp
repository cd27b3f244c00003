#include <gtest/gtest.h>

#include "platform/text.hpp"

namespace orvantis::text {
namespace {

TEST(Utf8Lossy, ValidTextStaysAndEachBadByteIsReplaced) {
  const std::string r = "\xEF\xBF\xBD";
  const struct {
    std::string in, out;
  } cases[] = {
      {"ERROR: The system was unable to find", "ERROR: The system was unable to find"},
      {"Lỗi: không tìm thấy", "Lỗi: không tìm thấy"},
      {"a\xFF"
       "b",
       "a" + r + "b"},
      {"\xC3", r},                  // cut short
      {"\xC0\xAF", r + r},          // overlong
      {"\xED\xA0\x80", r + r + r},  // surrogate
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xF4\x90\x80\x80", r + r + r + r},  // beyond U+10FFFF
      {"\x8A\x82", r + r},                  // code page 850 bytes, as a non-English reg.exe may print
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
}

// Texts of servers and child processes reach the terminal: nothing in them may
// move the cursor, erase a line, set a title or hide the rest.
TEST(Printable, EscapesControlsAndKeepsEverythingElse) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"https://myapp.orvantis.vn", "https://myapp.orvantis.vn"},
      {"Tốc độ\tcao 漢字 😀", "Tốc độ\tcao 漢字 😀"},          // tab and non-ASCII stay
      {"ok\x1b[2K\rfake line", "ok\\x1b[2K\\x0dfake line"},  // CSI erase + CR
      {"\x1b]0;title\x07", "\\x1b]0;title\\x07"},            // OSC title
      {"a\nb\r\n", "a\\x0ab\\x0d\\x0a"},                     // no new lines of its own
      {std::string("nul\0byte", 8), "nul\\x00byte"},
      {"del\x7f", "del\\x7f"},
      {"c1 \xC2\x9B"
       "31m and \xC2\x85",
       "c1 \\x9b31m and \\x85"},                           // CSI and NEL as code points
      {"\xC2\xA0nbsp \xC2\xA9", "\xC2\xA0nbsp \xC2\xA9"},  // U+00A0 and up are text
      {"bad \x9B byte \xC2", "bad \x9B byte \xC2"},        // invalid UTF-8 is not a control
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(printable(c.in), c.out) << c.in;
}

TEST(JsonDepth, CountsArraysAndObjectsOutsideStrings) {
  const struct {
    std::string in;
    std::size_t depth;
  } cases[] = {
      {"1", 0},
      {"[]", 1},
      {R"({"a":[{"b":[]}],"c":{}})", 4},
      {R"(["[[[[", "\"[[[[", {"k[": "]"}])", 2},  // brackets in strings, escaped quotes
      {"]]]]][[", 2},                             // not JSON: still counted, never negative
      {std::string(1000, '['), kMaxNesting + 1},  // stops counting past the limit
  };
  for (const auto& c : cases) EXPECT_EQ(json_depth(c.in, kMaxNesting), c.depth) << c.in.substr(0, 40);
}

TEST(PercentDecode, DecodesEscapesAndRefusesBrokenOnes) {
  const struct {
    std::string in;
    std::optional<std::string> out;
  } cases[] = {
      {"", ""},
      {"/plain+path", "/plain+path"},
      {"%41%2f%2F", "A//"},
      {"xin%20ch%C3%A0o", "xin chào"},
      {"%00", std::string(1, '\0')},
      {"%", std::nullopt},
      {"%4", std::nullopt},
      {"a%4", std::nullopt},
      {"%zz", std::nullopt},
      {"%4g", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_decode(c.in), c.out) << c.in;
}

TEST(WebText, EscapesAndBrackets) {
  EXPECT_EQ(escape_html("<a href=\"x\">'&'</a>"), "&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;");
  EXPECT_EQ(escape_html("plain"), "plain");

  EXPECT_EQ(bracket_ipv6("2001:db8::1"), "[2001:db8::1]");
  EXPECT_EQ(bracket_ipv6("127.0.0.1"), "127.0.0.1");
  EXPECT_EQ(bracket_ipv6("localhost"), "localhost");
  EXPECT_EQ(bytes_of("ab").size(), 2u);
}

}  // namespace
}  // namespace orvantis::text
