/*
 * Checks how a backend mode, the options given and the Control Plane's status answer combine into
 * a yes or no for Pangolin, or into an error. The rules run from a table with a fake probe and
 * need no network; two further tests leave the probe out and go through a local ControlPlane
 * server. The last test covers config files with TCP/UDP entries. Both tables flatten a result to
 * "true", "false" or the error text, so one string comparison covers all three.
 */
#include <gtest/gtest.h>

#include "cli/backend_choice.hpp"
#include "control_plane.hpp"
#include "support.hpp"

namespace orvantis::cli {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using testing::ControlPlane;
using testing::reply;
using testing::run_sync;

const config::ControlAuth kAuth{"https://cp.example/base", "tok"};
const std::string kNotEnabled =
    "Control Plane tại https://cp.example/base hiện chưa bật backend Pangolin (backend='native').";

// A status request that answers from the table and remembers the time-outs it got.
struct FakeProbe {
  std::optional<Result<control::PangolinStatus>> answer;
  // Stays empty when the probe is not called, so one comparison checks both the number of calls
  // and their limits.
  std::vector<milliseconds> timeouts;

  PangolinStatusProbe probe() {
    // The lambda is a coroutine that reaches its object through the captured pointer, so the
    // closure and the FakeProbe must both live until it finishes; run_sync returns before either
    // goes.
    return [this](config::ControlAuth auth,
                  milliseconds timeout) -> boost::asio::awaitable<Result<control::PangolinStatus>> {
      EXPECT_EQ(auth, kAuth);
      timeouts.push_back(timeout);
      co_return *answer;
    };
  }
};

// The name stays "native" even when the flag is on: the cases that expect "true" show that the
// flag decides, not the name.
Result<control::PangolinStatus> enabled(bool on) { return control::PangolinStatus{"native", on, {}, {}, {}, {}}; }

TEST(BackendChoice, Rules) {
  const Error unreachable("Could not connect");
  const struct {
    const char* what;
    BackendMode mode;
    // In Auto, an Edge address alone settles on native without asking, while a URL beside it
    // brings the probe back. Explicit Pangolin asks even with only an Edge address.
    bool edge_given, url_given;
    // Filled in even where no probe is expected: the native row holds an enabled status, so asking
    // and obeying it would turn the result to "true".
    Result<control::PangolinStatus> status;
    std::string expected;  // "true", "false" or the error text
    std::vector<milliseconds> probes;
  } cases[] = {
      {"native never asks", BackendMode::Native, false, true, enabled(true), "false", {}},
      {"pangolin enabled", BackendMode::Pangolin, true, false, enabled(true), "true", {kPangolinProbeTimeout}},
      {"pangolin not enabled",
       BackendMode::Pangolin,
       false,
       false,
       enabled(false),
       kNotEnabled,
       {kPangolinProbeTimeout}},
      {"pangolin probe fails",
       BackendMode::Pangolin,
       false,
       false,
       unreachable,
       "Could not connect",
       {kPangolinProbeTimeout}},
      {"auto with only an Edge address", BackendMode::Auto, true, false, enabled(true), "false", {}},
      {"auto with Edge and URL", BackendMode::Auto, true, true, enabled(true), "true", {kAutoProbeTimeout}},
      {"auto enabled", BackendMode::Auto, false, false, enabled(true), "true", {kAutoProbeTimeout}},
      {"auto not enabled", BackendMode::Auto, false, true, enabled(false), "false", {kAutoProbeTimeout}},
      {"auto probe fails", BackendMode::Auto, false, false, unreachable, "false", {kAutoProbeTimeout}},
  };
  for (const auto& c : cases) {
    FakeProbe fake{c.status, {}};
    auto r = run_sync(resolve_backend(kAuth, c.mode, c.edge_given, c.url_given, fake.probe()));
    const std::string got = r.ok() ? (*r ? "true" : "false") : r.error().message();
    EXPECT_EQ(got, c.expected) << c.what;
    EXPECT_EQ(fake.timeouts, c.probes) << c.what;
  }
  // The table uses the constants by name, so only these two lines notice a changed value.
  EXPECT_EQ(kPangolinProbeTimeout, std::chrono::seconds(10));
  EXPECT_EQ(kAutoProbeTimeout, std::chrono::seconds(5));
}

TEST(BackendChoice, ExplicitPangolinNotEnabledNamesUrlAndBackend) {
  ControlPlane cp({{"GET /api/v1/pangolin/status",
                    {reply(200, {{"ok", true}, {"data", {{"backend", "edge-v2"}, {"enabled", false}}}})}}});
  auto r = run_sync(resolve_backend({cp.url(), "tok"}, BackendMode::Pangolin, false, false));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "Control Plane tại " + cp.url() + " hiện chưa bật backend Pangolin (backend='edge-v2').");
}

// The real 5 s probe against a server that answers "Pangolin" only after a
// minute: the probe gives up first, so native, and silent.
TEST(BackendChoice, AutoProbeThatNeverAnswersMeansNative) {
  ControlPlane cp({{"GET /api/v1/pangolin/status",
                    {reply(200, {{"ok", true}, {"data", {{"backend", "pangolin"}, {"enabled", true}}}}, 60'000)}}});
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  auto r = run_sync(resolve_backend({cp.url(), "tok"}, BackendMode::Auto, false, false));
  // Both captures end before the first ASSERT, which returns early on failure and would leave them
  // open.
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(*r);
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "");
  // Shows that native came from asking and giving up; skipping the probe would pass the checks
  // above as well.
  EXPECT_EQ(cp.requests_to("/api/v1/pangolin/status").size(), 1u);
}

TEST(BackendChoice, UpWithTcpOrUdpEntries) {
  const std::string kNotice = "[Orvantis] orvantis.toml chứa đường hầm TCP/UDP; tự động dùng chế độ Yamux native.\n";
  const struct {
    BackendMode mode;
    // True keeps Pangolin in both modes. False makes Auto fall back to native with a notice, while
    // explicit Pangolin fails and prints none.
    bool all_http;
    std::string expected, err;
  } cases[] = {
      {BackendMode::Auto, true, "true", ""},
      {BackendMode::Pangolin, true, "true", ""},
      {BackendMode::Auto, false, "false", kNotice},
      {BackendMode::Pangolin, false,
       "Chế độ --backend pangolin chỉ hỗ trợ HTTP tunnel trong orvantis.toml (hãy dùng `orvantis private` cho "
       "LAN/CIDR hoặc `--backend native` cho TCP/UDP).",
       ""},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    auto r = up_keeps_pangolin(c.mode, c.all_http);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.err);
    EXPECT_EQ(r.ok() ? (*r ? "true" : "false") : r.error().message(), c.expected);
  }
}

}  // namespace
}  // namespace orvantis::cli
