/*
 * Calls the login functions in-process against a local ControlPlane server, with a temporary
 * credentials file. Token login, device login and run_login, which picks URL, token and Edge
 * address before it starts, are each judged by what ends up in the file: on success the text from
 * render_credentials, on failure the older content unchanged. Error texts are compared in full,
 * and the requests the server logged show what was sent.
 */
#include <gtest/gtest.h>

#include "config/credentials.hpp"
#include "control/login.hpp"
#include "control_plane.hpp"
#include "support.hpp"

namespace orvantis::control {
namespace {

using nlohmann::json;
using testing::ControlPlane;
using testing::raw_reply;
using testing::reply;
using testing::run_sync;
using testing::TempDir;

const std::string kPrevious = "control_url = \"https://old\"\nedge_addr = \"old:4443\"\ntoken = \"old-token\"\n";
// Fast pace for in-process tests; the binary tests use the real 2 s / 10 s.
const DeviceLoginTiming kFast{std::chrono::milliseconds(20), std::chrono::milliseconds(300)};

// Expiry 0 leaves the minimum wait in charge, 300 ms with kFast, so cases that run to the deadline
// stay short.
json start_reply(std::uint64_t expires = 0) {
  return reply(200, {{"device_code", "dev-123"},
                     {"user_code", "ABCD-EFGH"},
                     {"verification_url", "https://orvantis.example/device"},
                     {"expires_in_secs", expires}});
}

// {"a":{"a":...1...}} with `depth` objects: valid JSON, as deep as asked.
std::string nested_objects(std::size_t depth) {
  std::string text;
  // Depth 2 gives {"a":{"a":1}}: each round opens one object, and as many braces close them.
  for (std::size_t i = 0; i < depth; ++i) text += "{\"a\":";
  return text + "1" + std::string(depth, '}');
}

struct Flow {
  TempDir dir;
  // Built from dir, which must therefore stay declared above it.
  std::filesystem::path creds = dir.write("orvantis/credentials.toml", kPrevious);
  std::string file() const { return TempDir::read(creds); }
};

TEST(TokenLogin, EmailLookupAndStoredRecord) {
  const struct {
    // The lookup accepts an e-mail under data.user or at the top level, and passes over one that
    // is not a string: the number 5 gives way to the fallback.
    json body;
    // No address found is no failure: the login succeeds and stores none.
    std::optional<std::string> email;
  } cases[] = {
      {{{"data", {{"user", {{"email", "nested@x.vn"}}}}}}, "nested@x.vn"},
      {{{"email", "top@x.vn"}}, "top@x.vn"},
      {{{"user", {{"email", 5}}}, {"email", "fallback@x.vn"}}, "fallback@x.vn"},
      {{{"user", "someone"}}, std::nullopt},
      {json::array(), std::nullopt},
  };
  for (const auto& c : cases) {
    Flow f;
    ControlPlane cp({{"GET /api/v1/me", {reply(200, c.body)}}});
    // Both slashes are dropped, while the token keeps its inner and trailing spaces, in the file
    // and in the header alike.
    auto status = run_sync(login_with_token(cp.url() + "//", "edge:4443", "tok en ", f.creds));
    ASSERT_TRUE(status.ok()) << status.error().message();
    EXPECT_EQ(f.file(), config::render_credentials({cp.url(), "edge:4443", "tok en ", c.email})) << c.body.dump();
    EXPECT_EQ(cp.requests()[0]["headers"]["authorization"], "Bearer tok en ");
  }
}

TEST(TokenLogin, FailuresLeaveThePreviousFile) {
  // The status outranks the body: a 401 that says ok is still refused, and a 302 counts as a
  // refusal too. The last case sends 5,242,880 spaces against a limit of 4,194,304 bytes, before a
  // valid {}, so size alone makes it fail.
  const struct {
    json reply;
    std::string error;
  } cases[] = {
      {reply(401, {{"ok", true}}), "Token không hợp lệ hoặc đã bị thu hồi (HTTP 401)"},
      {reply(302, json::object()), "Token không hợp lệ hoặc đã bị thu hồi (HTTP 302)"},
      {raw_reply(200, "<html>"), "error decoding response body"},
      // Hostile bodies: nesting that would exhaust the stack, and sizes that would exhaust memory.
      {raw_reply(200, std::string(300'000, '[')), "error decoding response body"},
      {raw_reply(200, nested_objects(129)), "error decoding response body"},
      {raw_reply(200, std::string(5 << 20, ' ') + "{}"), "Phản hồi Control Plane vượt quá giới hạn 4 MiB"},
  };
  for (const auto& c : cases) {
    Flow f;
    ControlPlane cp({{"GET /api/v1/me", {c.reply}}});
    auto status = run_sync(login_with_token(cp.url(), "edge:4443", "t", f.creds));
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().message(), c.error);
    EXPECT_EQ(f.file(), kPrevious);
  }
}

struct DeviceCase {
  const char* what;
  json start;
  // The start-failure cases script an approval here, so a login that went on regardless would
  // succeed and be noticed.
  json polls;
  std::string error;                 // "" = logged in
  std::optional<std::string> email;  // stored on success
};

TEST(DeviceLogin, Outcomes) {
  const json approved = {{"status", "approved"}, {"token", "new-token"}, {"email", "u@x.vn"}};
  // In these cases an exact "approved" or "expired" ends the wait; pending, a word in the wrong
  // case and a non-2xx status let it go on, while a 200 body that cannot be read as a poll record
  // ends the login with its own error. The last case sends 2^64 - 1 seconds: added to a clock
  // time, that could wrap into the past and end the login before its first poll.
  const DeviceCase cases[] = {
      {"approved after pending",
       start_reply(),
       {reply(200, {{"status", "pending"}}), reply(404, json::object()), reply(200, approved)},
       "",
       "u@x.vn"},
      {"approved inside data, no e-mail",
       start_reply(),
       {reply(200, {{"data", {{"status", "approved"}, {"token", "new-token"}}}})},
       "",
       std::nullopt},
      {"expired",
       start_reply(),
       {reply(200, {{"status", "expired"}})},
       "Mã đăng nhập đã hết hạn. Vui lòng chạy lại `orvantis login`.",
       {}},
      {"approved, token null",
       start_reply(),
       {reply(200, {{"status", "approved"}, {"token", nullptr}})},
       "Server duyệt nhưng không trả token",
       {}},
      {"approved, token empty",
       start_reply(),
       {reply(200, {{"status", "approved"}, {"token", ""}})},
       "Server duyệt nhưng không trả token",
       {}},
      {"capital Approved keeps waiting",
       start_reply(),
       {reply(200, {{"status", "Approved"}, {"token", "t"}})},
       "Hết thời gian chờ duyệt mã đăng nhập.",
       {}},
      {"non-2xx until the deadline",
       start_reply(),
       {reply(500, json::object())},
       "Hết thời gian chờ duyệt mã đăng nhập.",
       {}},
      {"non-JSON poll", start_reply(), {raw_reply(200, "<html>")}, "error decoding response body", {}},
      {"poll not a record", start_reply(), {reply(200, {{"token", "t"}})}, "missing field `status`", {}},
      {"start refused",
       reply(503, json::object()),
       {reply(200, approved)},
       "Không thể khởi tạo phiên đăng nhập Device Code (HTTP 503)",
       {}},
      {"start not a record",
       reply(200, {{"data", {{"device_code", "d"}}}}),
       {reply(200, approved)},
       "missing field `user_code`",
       {}},
      {"start not JSON", raw_reply(200, "nope"), {reply(200, approved)}, "error decoding response body", {}},
      {"start nested 200 000 deep",
       raw_reply(200, nested_objects(200'000)),
       {reply(200, approved)},
       "error decoding response body",
       {}},
      {"poll nested 100 000 deep",
       start_reply(),
       {raw_reply(200, std::string(100'000, '['))},
       "error decoding response body",
       {}},
      {"huge expiry does not overflow", start_reply(18446744073709551615ull), {reply(200, approved)}, "", "u@x.vn"},
  };
  for (const auto& c : cases) {
    Flow f;
    ControlPlane cp({{"POST /api/v1/auth/device", {c.start}}, {"POST /api/v1/auth/device/poll", c.polls}});
    auto status = run_sync(device_login(cp.url() + "/", "edge:4443", f.creds, kFast));
    if (c.error.empty()) {
      ASSERT_TRUE(status.ok()) << c.what << ": " << status.error().message();
      // The Edge address passed in is stored, not the one in the older file.
      EXPECT_EQ(f.file(), config::render_credentials({cp.url(), "edge:4443", "new-token", c.email})) << c.what;
    } else {
      ASSERT_FALSE(status.ok()) << c.what;
      EXPECT_EQ(status.error().message(), c.error) << c.what;
      EXPECT_EQ(f.file(), kPrevious) << c.what;
    }
  }
}

TEST(DeviceLogin, RequestsAndPace) {
  Flow f;
  ControlPlane cp({{"POST /api/v1/auth/device", {start_reply(0)}},
                   {"POST /api/v1/auth/device/poll", {reply(500, json::object())}}});
  auto status =
      run_sync(device_login(cp.url(), "e", f.creds, {std::chrono::milliseconds(50), std::chrono::milliseconds(400)}));
  ASSERT_FALSE(status.ok());
  // Expiry 0 still waits the minimum; at 50 ms a poll, about eight polls fit in.
  auto polls = cp.requests_to("/api/v1/auth/device/poll");
  // The lower bound allows for slow requests, the upper one for a poll at the very edge.
  EXPECT_GE(polls.size(), 4u);
  EXPECT_LE(polls.size(), 9u);
  auto start = cp.requests_to("/api/v1/auth/device");
  ASSERT_EQ(start.size(), 1u);
  // Compared as text because parsing would lose the order: nlohmann::json sorts keys, which puts
  // cli_version before os.
  EXPECT_EQ(start[0]["body"].get<std::string>(), R"({"os":"linux","cli_version":"0.1.0"})")
      << "keys in the API's order";
  // The older file holds a token, yet starting a new login must not send it.
  EXPECT_FALSE(start[0]["headers"].contains("authorization"));
  for (const auto& poll : polls) {
    EXPECT_EQ(json::parse(poll["body"].get<std::string>()), (json{{"device_code", "dev-123"}}));
    EXPECT_FALSE(poll["headers"].contains("authorization"));
    EXPECT_EQ(poll["headers"]["content-type"], "application/json");
  }
}

TEST(RunLogin, ResolvesInputsBeforeEitherFlow) {
  ControlPlane cp({{"GET /api/v1/me", {reply(200, {{"email", "a@x.vn"}})}}});
  // The URL ends in a slash that the stored result must not have.
  const std::string stored = "control_url = \"" + cp.url() + "/\"\nedge_addr = \"stored:4443\"\ntoken = \"old\"\n";
  const struct {
    const char* what;
    LoginInputs in;
    std::string token, edge;
  } cases[] = {
      {"argument beats option", {"arg-token", "opt-token", std::nullopt, std::nullopt, {}}, "arg-token", "stored:4443"},
      {"option when no argument", {std::nullopt, "opt-token", std::nullopt, "given:1", {}}, "opt-token", "given:1"},
      {"URL option beats file", {"t", std::nullopt, cp.url() + "///", std::nullopt, {}}, "t", "stored:4443"},
  };
  // A copy, because each round sets creds_path to a file in its own folder.
  for (auto c : cases) {
    TempDir dir;
    c.in.creds_path = dir.write("credentials.toml", stored);
    auto status = run_sync(run_login(c.in));
    ASSERT_TRUE(status.ok()) << c.what << ": " << status.error().message();
    EXPECT_EQ(TempDir::read(c.in.creds_path), config::render_credentials({cp.url(), c.edge, c.token, "a@x.vn"}))
        << c.what;
    // One server takes all rounds, so the newest request is the one that belongs to this round.
    EXPECT_EQ(cp.requests().back()["headers"]["authorization"], "Bearer " + c.token) << c.what;
  }
}

TEST(RunLogin, BrokenCredentialsFileStopsBeforeAnyRequest) {
  ControlPlane cp({{"GET /api/v1/me", {reply(200, json::object())}}});
  TempDir dir;
  const std::string broken = "control_url = \"u\"\ntoken = \"t\"\n";
  const auto path = dir.write("credentials.toml", broken);
  // URL and token are both given, yet the broken file still stops the login.
  auto status = run_sync(run_login({"t", std::nullopt, cp.url(), std::nullopt, path}));
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(), "missing field `edge_addr`");
  // The token must not be sent before the file has been read.
  EXPECT_TRUE(cp.requests().empty());
  // The broken file stays as it is, for the user to mend.
  EXPECT_EQ(TempDir::read(path), broken);
}

}  // namespace
}  // namespace orvantis::control
