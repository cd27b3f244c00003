/*
 * Checks the final text made from an error and its causes, and the types that carry either a value
 * or an error. Layout and escaping are compared as exact strings, so any change in spacing shows
 * up here.
 */
#include <gtest/gtest.h>

#include "platform/error.hpp"

namespace orvantis {
namespace {

struct FinalErrorCase {
  Error error;
  std::string expected;
};

TEST(FinalError, FormatsMessageAndCauses) {
  // A single cause is printed without a number; from two on they are numbered from 0. Adding
  // context puts the new text in front and turns the old message into the first cause.
  const FinalErrorCase cases[] = {
      {Error("hỏng"), "Error: hỏng\n"},
      {Error("a", {"b"}), "Error: a\n\nCaused by:\n    b\n"},
      {Error("a", {"b", "c"}), "Error: a\n\nCaused by:\n    0: b\n    1: c\n"},
      {Error("top").context("outer"), "Error: outer\n\nCaused by:\n    top\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_final_error(c.error), c.expected);
}

TEST(FinalError, ServerTextsInErrorsCannotDriveTheTerminal) {
  // Control bytes in the message and in the causes must come out as visible escapes, while the
  // accented letters pass unchanged. Only the layout's own newlines stay real.
  const Error refused("Edge từ chối kết nối (Unauthorized): \x1b[1A\x1b[2K\rĐã kết nối", {"x\ny", "\x1b]52;c;"});
  EXPECT_EQ(format_final_error(refused),
            "Error: Edge từ chối kết nối (Unauthorized): \\x1b[1A\\x1b[2K\\x0dĐã kết nối\n\nCaused by:\n"
            "    0: x\\x0ay\n    1: \\x1b]52;c;\n");
  // The error itself keeps the exact text.
  EXPECT_EQ(refused.causes().front(), "x\ny");
}

TEST(FinalError, IndexesStayInFiveColumnsPastTen) {
  std::vector<std::string> causes(11, "x");
  auto text = format_final_error(Error("m", causes));
  // Numbers are right-aligned: four spaces before 0 to 9, three before 10, so the colons line up.
  EXPECT_NE(text.find("\n   10: x\n"), std::string::npos);
}

TEST(ResultType, CarriesValueOrError) {
  Result<int> good = 4;
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 4);
  Result<int> bad = Error("no");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "no");
  // A default-built Status means success.
  Status fine;
  EXPECT_TRUE(fine.ok());
  // The one-line form joins the message and its causes with colons, without numbers.
  EXPECT_EQ(Error("a", {"b", "c"}).full_text(), "a: b: c");
}

}  // namespace
}  // namespace orvantis
