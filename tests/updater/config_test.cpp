/*
 * Covers how the updater settles its download address and describes the running build.
 * resolve_base_url picks an address from the option, the environment or the default, and
 * check_base_url_safe separately judges whether one may be used. Most environment values come from
 * a map through EnvLookup, so just the process_env test touches the real environment.
 */
#include <gtest/gtest.h>

#include <map>

#include "config/deployment.hpp"
#include "updater/config.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

namespace orvantis::updater {
namespace {

// The map is captured by value so that the lookup outlives the argument. An unset name gives
// nullopt and not "", a difference the next test depends on.
EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(UpdaterConfig, BaseUrlComesFromOptionThenEnvironmentThenDefault) {
  const std::string def = deployment::kDownloadUrl;
  // The first source that is present decides, even if it is blank: an option of "   " gives the
  // default and not ORVANTIS_BASE_URL, and an empty ORVANTIS_UPDATE_URL does the same. Blanks are
  // trimmed, but a trailing slash is kept.
  struct Case {
    std::optional<std::string> option;
    std::map<std::string, std::string> env;
    std::string expected;
  } cases[] = {
      {"https://a.test/", {{"ORVANTIS_BASE_URL", "https://b.test"}}, "https://a.test/"},
      {"  https://a.test  ", {}, "https://a.test"},
      {"   ", {{"ORVANTIS_BASE_URL", "https://b.test"}}, def},
      {std::nullopt,
       {{"ORVANTIS_UPDATE_URL", " https://u.test "}, {"ORVANTIS_BASE_URL", "https://b.test"}},
       "https://u.test"},
      {std::nullopt, {{"ORVANTIS_UPDATE_URL", ""}, {"ORVANTIS_BASE_URL", "https://b.test"}}, def},
      {std::nullopt, {{"ORVANTIS_BASE_URL", "https://b.test"}}, "https://b.test"},
      {std::nullopt, {}, def},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_base_url(c.option, env_of(c.env)), c.expected);
}

TEST(UpdaterConfig, NonUtf8EnvironmentCountsAsUnset) {
  ::setenv("ORVANTIS_TEST_BAD_UTF8", "\xff\xfe", 1);
  ::setenv("ORVANTIS_TEST_GOOD_UTF8", "Việt", 1);
  // The bytes ff and fe never occur in UTF-8, so this value is dropped, while the accented one
  // comes back unchanged.
  EXPECT_FALSE(process_env("ORVANTIS_TEST_BAD_UTF8"));
  EXPECT_EQ(process_env("ORVANTIS_TEST_GOOD_UTF8"), "Việt");
  ::unsetenv("ORVANTIS_TEST_BAD_UTF8");
  ::unsetenv("ORVANTIS_TEST_GOOD_UTF8");
}

TEST(UpdaterConfig, BuildDescribesThisBuild) {
  // The two flags are check_only and force, in that order; they are given different values so that
  // a swap would show.
  auto c = build_updater_config(std::string("https://x.test"), true, false);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->base_url, "https://x.test");
  EXPECT_EQ(c->current_version, "0.1.0");
#ifdef _WIN32
  EXPECT_EQ(c->os, "windows");
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  EXPECT_EQ(c->current_exe, std::filesystem::path(self));
#else
  EXPECT_EQ(c->os, "linux");
  // canonical resolves the link, so the expected path is the real file that an update has to
  // replace.
  EXPECT_EQ(c->current_exe, std::filesystem::canonical("/proc/self/exe"));
#endif
  EXPECT_EQ(c->arch, "x86_64");
  EXPECT_TRUE(c->check_only);
  EXPECT_FALSE(c->force);
  // A build may carry no git sha, so only the length of one that is present is checked.
  if (c->git_sha) {
    EXPECT_EQ(c->git_sha->size(), 12u);
  }
}

TEST(UpdaterConfig, OnlyHttpsOrLoopbackHttpIsAccepted) {
  struct Case {
    const char* url;
    bool ok;
  } cases[] = {
      {"https://dl.example.test", true}, {"HTTPS://dl.example.test/", true}, {"http://127.0.0.1:8080", true},
      {"http://127.8.9.1", true},        {"http://localhost:1/", true},      {"http://[::1]:9/x", true},
      {"http://dl.example.test", false}, {"http://10.0.0.1", false},         {"ftp://127.0.0.1", false},
      {"file:///tmp/x", false},          {"dl.example.test", false},         {"http://[::2]", false},
  };
  for (const auto& c : cases) {
    auto status = check_base_url_safe(c.url);
    EXPECT_EQ(status.ok(), c.ok) << c.url;
    if (!status.ok()) {
      EXPECT_EQ(status.error().message(),
                std::string("Máy chủ cập nhật phải dùng https (http chỉ được phép với địa chỉ loopback): ") + c.url);
    }
  }
}

}  // namespace
}  // namespace orvantis::updater
