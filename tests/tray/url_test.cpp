/*
 * Checks which URL texts the tray accepts and how it rewrites them, using tables of inputs for
 * checked_url, open_url and dashboard_url. A row expects either the normalised URL or an error
 * message, so the Vietnamese wording is part of what callers can rely on. open_url is called only
 * with text that checked_url has just refused, which keeps the tests from launching anything.
 */
#include <gtest/gtest.h>

#include "tray/url.hpp"

namespace orvantis::tray {
namespace {

TEST(TrayUrl, CheckedUrlsAreNormalised) {
  // A missing path becomes "/", blanks and newlines at the ends are trimmed, and scheme and host
  // are lower-cased while the path keeps its case.
  const struct {
    std::string in, out;
  } cases[] = {
      {"https://brisk.p.orvantis.vn", "https://brisk.p.orvantis.vn/"},
      {"  http://127.0.0.1:3000/a?b=c \n", "http://127.0.0.1:3000/a?b=c"},
      {"HTTPS://Example.COM/Path", "https://example.com/Path"},
  };
  for (const auto& c : cases) {
    auto r = checked_url(c.in);
    ASSERT_TRUE(r) << c.in << ": " << r.error().message();
    EXPECT_EQ(*r, c.out);
  }
}

TEST(TrayUrl, RefusalsCarryTheirOwnMessage) {
  const struct {
    std::string in, message;
  } cases[] = {
      {"javascript:alert(1)", "Chỉ cho phép mở URL http/https (từ chối giao thức 'javascript')"},
      {"file:///etc/passwd", "Chỉ cho phép mở URL http/https (từ chối giao thức 'file')"},
      {"FTP://host/x", "Chỉ cho phép mở URL http/https (từ chối giao thức 'ftp')"},
      {"https://a.test/\x01x", "URL chứa ký tự điều khiển không hợp lệ"},
      {"https://a.test/\x7f", "URL chứa ký tự điều khiển không hợp lệ"},
      {"https://a.test/\xc2\x85", "URL chứa ký tự điều khiển không hợp lệ"},  // U+0085
      {"https://a.test/\nx", "URL chứa ký tự điều khiển không hợp lệ"},
  };
  for (const auto& c : cases) {
    auto r = checked_url(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().message(), c.message);
    auto opened = open_url(c.in);  // refused before anything is started
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message(), c.message);
  }
}

TEST(TrayUrl, UnparsableTextNamesTheInput) {
  for (const std::string& in : std::vector<std::string>{"not a url", "https://exa mple.com/"}) {
    auto r = checked_url(in);
    ASSERT_FALSE(r) << in;
    // rfind from position 0 can match only at the start, so this is a prefix test and the reason
    // after the colon may vary.
    EXPECT_EQ(r.error().message().rfind("URL không hợp lệ '" + in + "': ", 0), 0u) << r.error().message();
  }
}

TEST(TrayUrl, DashboardOfTheDefaultApiHostIsTheWebsite) {
  // Just the default API host loses its "api" label, whatever its case, and the path /v1 survives.
  // Other hosts keep both name and port.
  const struct {
    std::string control, dashboard;
  } cases[] = {
      {"https://api.orvantis.vn", "https://orvantis.vn/"},
      {"https://API.orvantis.vn/v1", "https://orvantis.vn/v1"},
      {"https://cp.example.com:8443", "https://cp.example.com:8443/"},
      {"http://127.0.0.1:9000", "http://127.0.0.1:9000/"},
  };
  for (const auto& c : cases) {
    auto r = dashboard_url(c.control);
    ASSERT_TRUE(r) << c.control;
    EXPECT_EQ(*r, c.dashboard);
  }
  auto bad = dashboard_url("file:///x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "Chỉ cho phép mở URL http/https (từ chối giao thức 'file')");
}

}  // namespace
}  // namespace orvantis::tray
