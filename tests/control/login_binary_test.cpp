/*
 * Runs the orvantis command against a local scripted server and checks what a user would see: the
 * exit status, both output streams, the credentials file and the requests that arrived. Most tests
 * take the same path: CredsFile supplies a folder with an older login in it, ControlPlane holds
 * the canned replies, env() points the command at the test CA and that file, and the outcome is
 * compared with banner() and stored(). Failed logins are expected to leave the older file as it
 * was, which is why it is filled in beforehand.
 */
#include <gtest/gtest.h>

#include <future>

#include "config/credentials.hpp"
#include "control_plane.hpp"
#include "run_binary.hpp"
#include "support.hpp"
#include "../support/proxies.hpp"

namespace orvantis::testing {
namespace {

using nlohmann::json;

const std::string kToken = "orv_live_BINARY_SECRET_42";
// The old edge_addr differs from the default on purpose: a later login that keeps "old:4443" shows
// that the address was carried over from this file.
const std::string kPrevious = "control_url = \"https://old\"\nedge_addr = \"old:4443\"\ntoken = \"old-token\"\n";

// The exact text of the device flow prompt. The link and the code repeat the values in
// start_reply(), so change both together; `expires` has to be the number given to start_reply() as
// well.
std::string banner(std::uint64_t expires) {
  const std::string rule(60, '=');
  return "\n" + rule + "\n  ĐĂNG NHẬP ORVANTIS (DEVICE CODE)\n  1. Mở liên kết: https://orvantis.example/device\n" +
         "  2. Nhập mã xác nhận: ABCD-EFGH\n  Đang chờ phê duyệt (hết hạn sau " + std::to_string(expires) +
         " giây)...\n" + rule + "\n";
}

json start_reply(std::uint64_t expires) {
  return reply(200, {{"device_code", "dev-1"},
                     {"user_code", "ABCD-EFGH"},
                     {"verification_url", "https://orvantis.example/device"},
                     {"expires_in_secs", expires}});
}

// A credentials file in its own folder, pre-filled with an older login.
struct CredsFile {
  // Has to stay above `path`: members are initialised in declaration order, and the initialiser of
  // `path` writes into this folder.
  TempDir dir;
  std::filesystem::path path = dir.write("credentials.toml", kPrevious);
  std::string text() const { return TempDir::read(path); }
  // `extra` is taken by value and extended, so callers can pass a temporary list and the test's
  // own variables come after theirs.
  std::vector<std::string> env(std::vector<std::string> extra = {}) const {
    extra.push_back("SSL_CERT_FILE=" + test_ca_file());
    extra.push_back("ORVANTIS_CREDS_FILE=" + path.string());
    extra.push_back("XDG_DATA_HOME=" + (dir / "data").string());  // where `tray` writes newt
    return extra;
  }
};

// The whole credentials file as a login writes it, for byte-for-byte comparison. The default
// `edge` fits a login with no earlier file; over kPrevious, pass "old:4443".
std::string stored(const std::string& url, const std::string& token, const std::string& email,
                   const std::string& edge = config::DEFAULT_EDGE_ADDR) {
  return "control_url = \"" + url + "\"\nedge_addr = \"" + edge + "\"\ntoken = \"" + token + "\"\nemail = \"" + email +
         "\"\n";
}

TEST(LoginBinary, TokenLoginSavesTheFileByteForByte) {
  CredsFile creds;
  std::filesystem::remove(creds.path);
  // Neither "new" nor "folder" exists yet, so the login has to create both before it can save.
  const auto nested = creds.dir / "new/folder/credentials.toml";
  ControlPlane cp({{"GET /api/v1/me", {reply(200, {{"data", {{"user", {{"email", "an@x.vn"}}}}}})}}});
  // The URL is given with a trailing slash, while the file is expected to hold cp.url() without
  // it.
  auto r = run_orvantis({"--control-url", cp.url() + "/", "login", kToken},
                        {"SSL_CERT_FILE=" + test_ca_file(), "ORVANTIS_CREDS_FILE=" + nested.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Đăng nhập thành công! Tài khoản: an@x.vn · Đã lưu vào " + nested.string() + "\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(TempDir::read(nested), stored(cp.url(), kToken, "an@x.vn"));
  // The mask drops the bits outside the permission set; what remains must be exactly 0600, as the
  // file holds the token.
  EXPECT_EQ(std::filesystem::status(nested).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// The token from standard input or a file, never from the command line.
TEST(LoginBinary, TokenFromStandardInputOrAFile) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string input;
    bool file;        // `input` goes to a token file instead
    std::string err;  // empty: logged in
  };
  const Case cases[] = {
      {"stdin", {"login", "-"}, kToken + "\n", false, ""},
      {"stdin without a line end", {"login", "-"}, kToken, false, ""},
      {"token file", {"login", "--token-file", "TOKEN_FILE"}, kToken + "\r\n", true, ""},
      {"token file before the command", {"--token-file", "TOKEN_FILE", "login"}, kToken + "\n", true, ""},
      {"empty stdin", {"login", "-"}, "", false, "Error: đầu vào chuẩn không chứa token\n"},
      {"two lines",
       {"login", "-"},
       kToken + "\nmore\n",
       false,
       "Error: đầu vào chuẩn chứa ký tự điều khiển; tệp chỉ được có một dòng token\n"},
  };
  for (const Case& c : cases) {
    CredsFile creds;
    ControlPlane cp({{"GET /api/v1/me", {reply(200, {{"data", {{"user", {{"email", "an@x.vn"}}}}}})}}});
    // Written in every case, though only arguments with the TOKEN_FILE placeholder lead the
    // command to it. The path is known only now, so the loop below swaps it in for the
    // placeholder.
    const auto token_file = creds.dir.write("token", c.input);
    // Owner-only access keeps the warning about files others may read out of stderr, which is
    // expected to be empty on success.
    std::filesystem::permissions(token_file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    std::vector<std::string> args{"--control-url", cp.url()};
    for (const auto& a : c.args) args.push_back(a == "TOKEN_FILE" ? token_file.string() : a);
    // File cases pass no input at all, so their token can only have come from the file.
    auto r = run_orvantis_with_input(args, creds.env(), c.file ? std::nullopt : std::optional(c.input));
    if (c.err.empty()) {
      EXPECT_EQ(r.status, 0) << c.what << ": " << r.err;
      EXPECT_EQ(r.err, "") << c.what;
      EXPECT_EQ(creds.text(), stored(cp.url(), kToken, "an@x.vn", "old:4443")) << c.what;
    } else {
      EXPECT_EQ(r.status, 1) << c.what;
      EXPECT_EQ(r.err, c.err) << c.what;
      EXPECT_EQ(creds.text(), kPrevious) << c.what;
      // Unusable input has to be refused before anything is sent to the server, not by the
      // server's answer.
      EXPECT_TRUE(cp.requests().empty()) << c.what;
    }
  }
}

// A token the server answers with 401 must not replace a working login: the command fails and the
// old file stays byte for byte.
TEST(LoginBinary, RejectedTokenKeepsThePreviousFile) {
  CredsFile creds;
  ControlPlane cp({{"GET /api/v1/me", {reply(401, {{"error", {{"message", "revoked"}}}})}}});
  auto r = run_orvantis({"--control-url", cp.url(), "login", kToken}, creds.env());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: Token không hợp lệ hoặc đã bị thu hồi (HTTP 401)\n");
  EXPECT_EQ(creds.text(), kPrevious);
}

struct DeviceRun {
  const char* what;
  json polls;
  int status;
  std::string err;  // exact, or a prefix when `err_prefix`
  bool err_prefix = false;
};

// Each case waits for at least one real 2 s poll, so they run side by side.
TEST(LoginBinary, DeviceFlowOutcomes) {
  const json approved = {{"status", "approved"}, {"token", kToken}, {"email", "dev@x.vn"}};
  const DeviceRun runs[] = {
      {"approved", {reply(200, {{"status", "pending"}}), reply(200, approved)}, 0, ""},
      {"expired",
       {reply(200, {{"status", "expired"}})},
       1,
       "Error: Mã đăng nhập đã hết hạn. Vui lòng chạy lại `orvantis login`.\n"},
      {"approved without token",
       {reply(200, {{"status", "approved"}})},
       1,
       "Error: Server duyệt nhưng không trả token\n"},
      {"non-JSON poll", {raw_reply(200, "<html>")}, 1, "Error: error decoding response body\n\nCaused by:\n    ", true},
  };
  // The order of members matters. They are destroyed in reverse, and a future from std::async
  // waits in its destructor, so the command has ended before its server and folder go away, even
  // if the test leaves early.
  struct Live {
    CredsFile creds;
    std::unique_ptr<ControlPlane> cp;
    std::future<RunResult> result;
  };
  std::vector<std::unique_ptr<Live>> live;
  for (const auto& run : runs) {
    auto l = std::make_unique<Live>();
    l->cp = std::make_unique<ControlPlane>(ControlPlane::Routes{{"POST /api/v1/auth/device", {start_reply(600)}},
                                                                {"POST /api/v1/auth/device/poll", run.polls}});
    // launch::async forces a thread of its own for each run. A deferred task would start only at
    // get(), and the waits would add up one after another.
    l->result = std::async(std::launch::async, run_orvantis,
                           std::vector<std::string>{"--control-url", l->cp->url(), "login"}, l->creds.env());
    live.push_back(std::move(l));
  }
  for (std::size_t i = 0; i < live.size(); ++i) {
    const auto& run = runs[i];
    // Waits for this run to end. `live` was filled in the order of `runs`, so index i means the
    // same case in both.
    auto r = live[i]->result.get();
    EXPECT_EQ(r.status, run.status) << run.what << "\n" << r.err;
    if (run.status == 0) {
      EXPECT_EQ(r.out, banner(600) + "Đăng nhập thành công! Tài khoản: dev@x.vn · Đã lưu vào " +
                           live[i]->creds.path.string() + "\n");
      // The Edge address comes from the file that the login replaced.
      EXPECT_EQ(live[i]->creds.text(), stored(live[i]->cp->url(), kToken, "dev@x.vn", "old:4443"));
      // One poll for "pending" and one for "approved": polling goes on after the first and stops
      // at the second.
      EXPECT_EQ(live[i]->cp->requests_to("/api/v1/auth/device/poll").size(), 2u);
    } else {
      // The prompt is printed before the outcome is known, so failed runs show it too, with
      // nothing after it.
      EXPECT_EQ(r.out, banner(600)) << run.what;
      if (run.err_prefix) {
        EXPECT_EQ(r.err.rfind(run.err, 0), 0u) << run.what << "\n" << r.err;
      } else {
        EXPECT_EQ(r.err, run.err) << run.what;
      }
      EXPECT_EQ(live[i]->creds.text(), kPrevious) << run.what;
    }
  }
}

// The real pace: expiry 0 still allows 10 s of polling every 2 s, which the
// number of polls shows.
TEST(LoginBinary, FailedPollsContinueUntilTheDeadline) {
  CredsFile creds;
  ControlPlane cp({{"POST /api/v1/auth/device", {start_reply(0)}},
                   {"POST /api/v1/auth/device/poll", {reply(500, json::object()), reply(404, json::object())}}});
  auto r = run_orvantis({"--control-url", cp.url(), "login"}, creds.env());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: Hết thời gian chờ duyệt mã đăng nhập.\n");
  EXPECT_EQ(creds.text(), kPrevious);
  const auto polls = cp.requests_to("/api/v1/auth/device/poll").size();
  // 10 s at one poll every 2 s gives five polls; four are accepted because the last may fall on
  // either side of the deadline.
  EXPECT_GE(polls, 4u);
  EXPECT_LE(polls, 5u);
}

// Trace logging on, every path that handles the token: it shows up nowhere.
TEST(LoginBinary, TokenNeverAppearsInOutput) {
  // Shared by all the commands below, so their order matters: the first login stores the server's
  // URL, which the plain "login" with the token in its environment later relies on.
  CredsFile creds;
  ControlPlane cp({{"GET /api/v1/me", {reply(200, {{"email", "a@x.vn"}}), reply(401, json::object())}},
                   {"POST /api/v1/auth/device", {start_reply(60)}},
                   {"POST /api/v1/auth/device/poll", {reply(200, {{"status", "approved"}, {"token", kToken}})}}});
  const struct {
    std::vector<std::string> args;
    bool token_in_env;
  } commands[] = {
      {{"--token", "ignored-option", "--control-url", cp.url(), "login", kToken}, false},
      {{"--control-url", cp.url(), "login"}, false},  // device flow
      {{"login"}, true},                              // stored URL, token from ORVANTIS_TOKEN, answered 401
      {{"--control-url", cp.url(), "login", kToken}, false},
      {{"tray"}, true},
  };
  std::string all;
  for (const auto& c : commands) {
    std::vector<std::string> env = {"SPDLOG_LEVEL=trace"};
    if (c.token_in_env) env.push_back("ORVANTIS_TOKEN=" + kToken);
    auto r = run_orvantis(c.args, creds.env(env));
    // Collects the output of all the commands, because the check for trace lines after the loop
    // needs to find them only once.
    all += r.out + r.err;
    EXPECT_EQ(r.out.find(kToken), std::string::npos) << c.args.back() << "\n" << r.out;
    EXPECT_EQ(r.err.find(kToken), std::string::npos) << c.args.back() << "\n" << r.err;
  }
  // Only the second command has no token from any source, so it alone may start the device flow,
  // which is approved at its first poll.
  EXPECT_EQ(cp.requests_to("/api/v1/auth/device/poll").size(), 1u);
  // Guards the checks in the loop: with tracing off, they would pass without having looked at any
  // trace output.
  EXPECT_NE(all.find("orvantis_cli::login"), std::string::npos) << "trace output expected:\n" << all;
  // The subcommand's argument won over --token.
  EXPECT_EQ(cp.requests_to("/api/v1/me").front()["headers"]["authorization"], "Bearer " + kToken);
}

// Proxies from the environment stay in effect (company networks rely on them).
TEST(LoginBinary, HttpsProxyFromTheEnvironmentIsUsed) {
  CredsFile creds;
  // A plain HTTP server without routes plays the proxy. It opens no tunnel, so the login fails,
  // but it records the request that reached it.
  ControlPlane proxy({}, ControlPlane::Scheme::Http);
  auto r = run_orvantis({"--control-url", "https://127.0.0.1:9", "login", kToken},
                        creds.env({"HTTPS_PROXY=" + proxy.url()}));
  EXPECT_EQ(r.status, 1);
  auto seen = proxy.requests();
  ASSERT_EQ(seen.size(), 1u) << r.err;
  // For an https URL the client first asks a proxy for a tunnel, so the path is the target's host
  // and port and the token is not part of the request.
  EXPECT_EQ(seen[0]["method"], "CONNECT");
  EXPECT_EQ(seen[0]["path"], "127.0.0.1:9");
  EXPECT_EQ(r.err.find(kToken), std::string::npos);
  EXPECT_EQ(creds.text(), kPrevious);
}

// The Control Plane call follows the same proxy rule as the Edge connection:
// libcurl is handed the chosen proxy and reads no variable of its own.
TEST(LoginBinary, TokenLoginThroughTinyproxy) {
  if (!have_program("/usr/bin/tinyproxy")) GTEST_SKIP() << "tinyproxy comes from scripts/setup";
  struct Case {
    const char* what;
    std::vector<std::string> args;
    // A function rather than a ready list, because the proxy's URL exists only once the case's
    // TinyProxy has been started. The lambdas capture nothing, which lets them convert to this
    // pointer type.
    std::vector<std::string> (*env)(const TinyProxy&);
    bool through_proxy;
  } cases[] = {
      {"https_proxy",
       {},
       [](const TinyProxy& p) { return std::vector<std::string>{"https_proxy=" + p.url("alice:pw")}; },
       true},
      {"--proxy over ALL_PROXY",
       {"--proxy", "placeholder"},
       [](const TinyProxy&) { return std::vector<std::string>{"ALL_PROXY=http://127.0.0.1:9"}; },
       true},
      {"--proxy none",
       {"--proxy", "none"},
       [](const TinyProxy& p) { return std::vector<std::string>{"HTTPS_PROXY=" + p.url("alice:pw")}; },
       false},
      {"no_proxy",
       {},
       [](const TinyProxy& p) {
         return std::vector<std::string>{"https_proxy=" + p.url("alice:pw"), "no_proxy=127.0.0.1"};
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new proxy for each case, so a CONNECT logged in an earlier case cannot count for this one.
    TinyProxy proxy({std::pair<std::string, std::string>{"alice", "pw"}, {}});
    ASSERT_TRUE(proxy.ready);
    CredsFile creds;
    ControlPlane cp({{"GET /api/v1/me", {reply(200, {{"data", {{"user", {{"email", "an@x.vn"}}}}}})}}});
    std::vector<std::string> args{"--control-url", cp.url()};
    // Swaps in the real proxy URL, as TOKEN_FILE is swapped above. The options end up before
    // "login", which is added last with the token.
    for (const auto& a : c.args) args.push_back(a == "placeholder" ? proxy.url("alice:pw") : a);
    args.insert(args.end(), {"login", kToken});
    auto r = run_orvantis(args, creds.env(c.env(proxy)));
    EXPECT_EQ(r.status, 0) << r.err;
    const auto cp_port = static_cast<std::uint16_t>(std::stoi(cp.url().substr(cp.url().rfind(':') + 1)));
    // The login succeeds with or without a proxy, so only the proxy's own log tells which way the
    // request went.
    EXPECT_EQ(proxy.saw_connect_to(cp_port), c.through_proxy) << proxy.log();
  }
}

TEST(LoginBinary, AProxyThatRefusesIsAnErrorWithoutThePassword) {
  if (!have_program("/usr/bin/tinyproxy")) GTEST_SKIP() << "tinyproxy comes from scripts/setup";
  // The proxy expects the password "right" while the command sends another one, so the tunnel is
  // refused before the Control Plane is reached.
  TinyProxy proxy({std::pair<std::string, std::string>{"alice", "right"}, {}});
  ASSERT_TRUE(proxy.ready);
  CredsFile creds;
  ControlPlane cp({{"GET /api/v1/me", {reply(200, {{"data", {{"user", {{"email", "an@x.vn"}}}}}})}}});
  auto r =
      run_orvantis({"--control-url", cp.url(), "--proxy", proxy.url("alice:Wr0ngPass"), "login", kToken}, creds.env());
  EXPECT_EQ(r.status, 1);
  // The wording after "Error: " is left open; what counts is that neither stream repeats the
  // password from the proxy URL.
  EXPECT_NE(r.err.find("Error: "), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("Wr0ngPass"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("Wr0ngPass"), std::string::npos) << r.out;
  EXPECT_EQ(creds.text(), kPrevious);
}

}  // namespace
}  // namespace orvantis::testing
