#include <gtest/gtest.h>

#include "platform/command_line.hpp"

namespace orvantis::platform {
namespace {

// Expected forms follow the rules the Microsoft C runtime uses to split a command line.
TEST(WindowsCommandLine, ArgumentsSurviveTheChildsSplitting) {
  const struct {
    std::string arg, quoted;
  } cases[] = {
      {"query", "query"},
      {"HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run",
       "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run"},
      {"", "\"\""},
      {"url.dll,FileProtocolHandler", "url.dll,FileProtocolHandler"},
      {"a b", "\"a b\""},
      {"\"C:\\Program Files\\Orvantis\\orvantis.exe\" tray",
       "\"\\\"C:\\Program Files\\Orvantis\\orvantis.exe\\\" tray\""},
      {"C:\\dir with space\\", "\"C:\\dir with space\\\\\""},  // trailing backslash doubled before the closing quote
      {"a\\\\\"b", "\"a\\\\\\\\\\\"b\""},                      // two backslashes then a quote
      {"https://a.test/?q=1&x=\"y\"", "\"https://a.test/?q=1&x=\\\"y\\\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote_windows_argument(c.arg), c.quoted) << c.arg;
  EXPECT_EQ(windows_command_line({"reg.exe", "delete", "a b", "/f"}), "reg.exe delete \"a b\" /f");
}

}  // namespace
}  // namespace orvantis::platform
