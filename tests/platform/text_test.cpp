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
      {"a\xFF" "b", "a" + r + "b"},
      {"\xC3", r},                      // cut short
      {"\xC0\xAF", r + r},              // overlong
      {"\xED\xA0\x80", r + r + r},      // surrogate
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xF4\x90\x80\x80", r + r + r + r},  // beyond U+10FFFF
      {"\x8A\x82", r + r},  // code page 850 bytes, as a non-English reg.exe may print
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace orvantis::text
