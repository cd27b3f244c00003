/*
 * Runs the Control Plane client against a scripted HTTP server and checks both what the caller
 * gets back and what was sent. Each test maps "METHOD /path" to replies in a ControlPlane, runs a
 * client coroutine to its end, then looks at the Result and the recorded requests. A route with a
 * single reply gives it to every request, while a longer list is used up in order. Many error
 * texts are compared word for word, so rewording one in the client means changing it here too.
 */
#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <thread>

#include "control/api.hpp"
#include "control_plane.hpp"
#include "platform/change_feed.hpp"
#include "support.hpp"
#include "test_pki.hpp"
#include "tests/support/eventually.hpp"

namespace orvantis::control {
namespace {

using nlohmann::json;
using testing::ControlPlane;
using testing::raw_reply;
using testing::reply;
using testing::run_sync;

// The transport test searches error text for this value, so it has to be distinctive enough never
// to turn up in a message by chance.
const std::string kToken = "orv_live_SECRET_token_123";

// A complete grant: leaving a member out makes decoding fail, as the last case of
// JudgesResponsesInOrder shows with "missing field".
json grant_json() {
  return {{"endpoint", "https://p.example"},
          {"wildcard_domain", "*.p.example"},
          {"site_id", "s1"},
          {"pangolin_site_id", 7},
          {"nice_id", "nice"},
          {"newt_id", "nid"},
          {"newt_secret", "sec"}};
}

// The id also serves as name and host, so a returned id tells which list item was matched. Without
// a subdomain the member is left out altogether, not set to null.
json tunnel_json(std::string id, std::string protocol, std::string target, std::optional<std::string> subdomain) {
  json t = {{"id", id},
            {"name", id},
            {"protocol", protocol},
            {"public_url", "https://" + id + ".example"},
            {"local_target", target}};
  if (subdomain) t["subdomain"] = *subdomain;
  return t;
}

config::ControlAuth auth_for(const ControlPlane& cp, std::string suffix = "") { return {cp.url() + suffix, kToken}; }

Result<NewtGrant> grant_from(const config::ControlAuth& auth) { return run_sync(fetch_newt_grant(auth)); }

// Each case is served in turn by one scripted route.
TEST(ApiClient, JudgesResponsesInOrder) {
  const std::string kDecode = "Không giải mã được dữ liệu JSON từ Control Plane: ";
  const std::string kNotJson = "Phản hồi Control Plane không phải JSON hợp lệ (HTTP ";
  // The rows fix the order of judgement. A body that is not JSON is reported as such whatever the
  // status; next an error status or a boolean false in ok fails the call, even beside a full
  // grant; only then is data decoded. The string "false" in ok does not count as a failure. A code
  // that is missing or not a string becomes API_ERROR, and a missing message becomes the general
  // sentence.
  const struct {
    const char* what;
    json reply;
    std::string error;  // "" = success; a trailing "*" means "starts with"
  } cases[] = {
      {"200 with ok false", reply(200, {{"ok", false}, {"error", {{"code", "QUOTA"}, {"message", "Hết hạn mức"}}}}),
       "[QUOTA] Hết hạn mức (HTTP 200)"},
      {"401 without code", reply(401, {{"error", {{"message", "Token sai"}}}}), "[API_ERROR] Token sai (HTTP 401)"},
      {"500 with {}", reply(500, json::object()), "[API_ERROR] Yêu cầu tới Control Plane thất bại (HTTP 500)"},
      {"502 with HTML", raw_reply(502, "<html>Bad Gateway</html>"), kNotJson + "502): *"},
      {"200 empty body", raw_reply(200, ""), kNotJson + "200): *"},
      {"ok as a string", reply(200, {{"ok", "false"}, {"data", grant_json()}}), ""},
      {"no ok member", reply(200, {{"data", grant_json()}}), ""},
      {"201 is success", reply(201, {{"ok", true}, {"data", grant_json()}}), ""},
      {"missing data", reply(200, {{"ok", true}}), kDecode + "invalid type: null, expected struct NewtGrant"},
      {"numeric code", reply(400, {{"error", {{"code", 42}, {"message", "x"}}}}), "[API_ERROR] x (HTTP 400)"},
      {"error not an object", reply(403, {{"error", "nope"}}),
       "[API_ERROR] Yêu cầu tới Control Plane thất bại (HTTP 403)"},
      {"array body on 404", reply(404, json::array()), "[API_ERROR] Yêu cầu tới Control Plane thất bại (HTTP 404)"},
      {"array body on 200", reply(200, json::array({1})), kDecode + "invalid type: null, expected struct NewtGrant"},
      {"ok false beats data", reply(200, {{"ok", false}, {"data", grant_json()}}),
       "[API_ERROR] Yêu cầu tới Control Plane thất bại (HTTP 200)"},
      {"data lacks a member", reply(200, {{"data", {{"endpoint", "e"}}}}), kDecode + "missing field `wildcard_domain`"},
  };
  // The nth request receives the nth reply, so both loops must walk the cases in the same order,
  // and each case must send exactly one request or all later ones shift.
  json sequence = json::array();
  for (const auto& c : cases) sequence.push_back(c.reply);
  ControlPlane cp({{"GET /api/v1/pangolin/grant", sequence}});
  for (const auto& c : cases) {
    auto r = grant_from(auth_for(cp));
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.what << ": " << r.error().message();
      EXPECT_EQ(r->newt_id, "nid") << c.what;
    } else if (c.error.back() == '*') {
      ASSERT_FALSE(r.ok()) << c.what;
      // Searching backwards from position 0 can only match at the start, which makes this a prefix
      // test. The star is cut off first, so for the 502 page everything up to "(HTTP 502): " must
      // match and the parser's own wording after it is left open.
      EXPECT_EQ(r.error().message().rfind(c.error.substr(0, c.error.size() - 1), 0), 0u)
          << c.what << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r.ok()) << c.what;
      EXPECT_EQ(r.error().message(), c.error) << c.what;
    }
  }
}

// A body is kept up to 4 MiB and parsed up to 128 levels deep; beyond either,
// a clear error instead of a crash or gigabytes of memory.
TEST(ApiClient, HostileBodiesAreRefusedWithTheirLimit) {
  const std::string kNotJson = "Phản hồi Control Plane không phải JSON hợp lệ (HTTP 200): ";
  const std::string kDeep = kNotJson + "JSON nested deeper than 128 levels";
  const std::string grant = json{{"data", grant_json()}}.dump();
  // Depth 3 gives "[[[]]]", so the text is valid JSON and nothing but its nesting can be refused.
  auto arrays = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // The object around data counts as a level: 127 arrays inside it make 128, which parse and then
  // fail only for having the wrong type. Spaces after the grant are legal JSON, so padding it to
  // 4194304 bytes passes and 4194305 fails on size alone. The 32 MiB of blanks is no JSON either,
  // yet the size error is the one reported.
  const struct {
    const char* what;
    std::string body;
    std::string error;  // "" = the grant decodes
  } cases[] = {
      {"300 000 open brackets", std::string(300'000, '['), kDeep},
      {"129 levels, closed", arrays(129), kDeep},
      {"deep inside data", "{\"data\":" + arrays(200) + "}", kDeep},
      {"brackets inside strings do not count",
       "{\"pad\":\"" + std::string(100'000, '[') + "\",\"data\":" + grant_json().dump() + "}", ""},
      {"127 levels under data parse", "{\"data\":" + arrays(127) + "}",
       "Không giải mã được dữ liệu JSON từ Control Plane: invalid type: array, expected struct NewtGrant"},
      {"exactly 4 MiB", grant + std::string((4 << 20) - grant.size(), ' '), ""},
      {"one byte over 4 MiB", grant + std::string((4 << 20) - grant.size() + 1, ' '),
       "Phản hồi Control Plane vượt quá giới hạn 4 MiB"},
      {"32 MiB", std::string(32 << 20, ' '), "Phản hồi Control Plane vượt quá giới hạn 4 MiB"},
  };
  json sequence = json::array();
  for (const auto& c : cases) sequence.push_back(raw_reply(200, c.body));
  ControlPlane cp({{"GET /api/v1/pangolin/grant", sequence}});
  for (const auto& c : cases) {
    auto r = grant_from(auth_for(cp));
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << c.what << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r.ok()) << c.what;
      EXPECT_EQ(r.error().message(), c.error) << c.what;
    }
  }
}

TEST(ApiClient, SendsBearerAndNoUserAgent) {
  ControlPlane cp({{"GET /api/v1/pangolin/grant", {reply(200, {{"data", grant_json()}})}}});
  ASSERT_TRUE(grant_from(auth_for(cp)).ok());
  auto requests = cp.requests();
  // Guards the indexing below and shows that one call makes one request.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["method"], "GET");
  EXPECT_EQ(requests[0]["headers"]["authorization"], "Bearer " + kToken);
  // The name must be written as the server records it, in lower case like authorization above, or
  // the check would pass whatever was sent.
  EXPECT_FALSE(requests[0]["headers"].contains("user-agent")) << requests[0].dump();
}

TEST(ApiClient, TrailingSlashesAreTrimmed) {
  ControlPlane cp(
      {{"GET /api/v1/pangolin/status", {reply(200, {{"data", {{"backend", "p"}, {"enabled", true}}}})}},
       {"GET /base/api/v1/pangolin/status", {reply(200, {{"data", {{"backend", "p"}, {"enabled", true}}}})}}});
  // The first three suffixes must end up at the root path and the last three under /base, which is
  // how the loops below split the indexes; "/base///" still gives "/base/api/v1/pangolin/status".
  for (std::string suffix : {"", "/", "//", "/base", "/base/", "/base///"}) {
    auto r = run_sync(fetch_pangolin_status(auth_for(cp, suffix), std::chrono::seconds(5)));
    EXPECT_TRUE(r.ok()) << suffix << ": " << (r.ok() ? "" : r.error().message());
  }
  auto requests = cp.requests();
  ASSERT_EQ(requests.size(), 6u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(requests[i]["path"], "/api/v1/pangolin/status");
  for (std::size_t i = 3; i < 6; ++i) EXPECT_EQ(requests[i]["path"], "/base/api/v1/pangolin/status");
}

TEST(ApiClient, TransportFailuresAreTheClientsOwnError) {
  // A server whose certificate chains to a CA nobody trusts: no request may reach it.
  testing::TempDir other;
  // Declared ahead of rogue, which receives a pointer to untrusted, so that the certificates and
  // their folder outlive the server.
  const auto untrusted = testing::make_test_pki(other.path());
  // The scripted reply is a good grant, so only the certificate check can make this call fail.
  ControlPlane rogue({{"GET /api/v1/pangolin/grant", {reply(200, {{"data", grant_json()}})}}},
                     ControlPlane::Scheme::Https, &untrusted);
  auto tls = grant_from(auth_for(rogue));
  ASSERT_FALSE(tls.ok());
  EXPECT_NE(tls.error().message().find("certificate"), std::string::npos) << tls.error().message();
  EXPECT_TRUE(rogue.requests().empty());

  std::string closed_url;
  {
    // Started just to obtain a URL; the server is gone at the end of the block, so the next call
    // finds nobody listening there.
    ControlPlane gone({});
    closed_url = gone.url();
  }
  auto refused = grant_from({closed_url, kToken});
  ASSERT_FALSE(refused.ok());
  // Leaving out the first letter accepts both "Connect" and "connect".
  EXPECT_NE(refused.error().message().find("onnect"), std::string::npos) << refused.error().message();

  for (const auto& e : {tls.error(), refused.error()}) {
    EXPECT_EQ(e.full_text().find(kToken), std::string::npos) << e.full_text();
  }
}

TEST(ApiClient, CallerTimeoutCoversTheWholeExchange) {
  ControlPlane cp(
      {{"GET /api/v1/pangolin/status", {reply(200, {{"data", {{"backend", "p"}, {"enabled", true}}}}, 5000)}}});
  // The answer would come after 5 s and succeed: a failure that says "timed out" is the caller's 300 ms.
  auto r = run_sync(fetch_pangolin_status(auth_for(cp), std::chrono::milliseconds(300)));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("timed out"), std::string::npos) << r.error().message();
}

// The transfer runs off the Asio thread: while the server holds its answer
// (600 ms from the request's arrival), another task on the same single thread runs.
TEST(ApiClient, CallsDoNotBlockTheAsioThread) {
  ControlPlane cp({{"GET /api/v1/pangolin/grant", {reply(200, {{"data", grant_json()}}, 600)}}});
  boost::asio::io_context io;
  std::atomic<bool> done{false};
  Signal arrived;  // the server has the request
  bool ran_meanwhile = false;
  // This task sleeps until the server has the request. If the transfer held the only thread, the
  // task could resume only after the fetch had set done, and ran_meanwhile would stay false.
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        co_await arrived.wait();
        ran_meanwhile = !done;
      },
      boost::asio::detached);
  bool fetched = false;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        // Kept in the coroutine's own frame, so it stays valid while the fetch is suspended.
        const auto auth = auth_for(cp);
        fetched = (co_await fetch_newt_grant(auth)).ok();
        done = true;
      },
      boost::asio::detached);
  // Polling needs a thread of its own, as it would otherwise occupy the Asio thread under test.
  // The poll's result is ignored and arrived is raised once it returns, so the waiting task is
  // released and io.run can finish even if no request was seen.
  std::thread watcher([&] {
    testing::eventually([&] { return !cp.requests_to("/api/v1/pangolin/grant").empty(); });
    arrived.raise();
  });
  io.run();
  // A std::thread still joinable at its destruction ends the program, and the lambda uses locals
  // of this test by reference.
  watcher.join();
  EXPECT_TRUE(fetched);
  EXPECT_TRUE(ran_meanwhile);
}

struct MatchCase {
  const char* what;
  std::string target;
  std::optional<std::string> subdomain;
  std::string expected_id;  // "new" = created
};

TEST(EnsureHttpTunnel, MatchingRules) {
  // Order matters, as the first match wins: "late" repeats the target and subdomain of "sub" and
  // must never be returned. "tcp-same" comes first with the wanted target, so a search that
  // ignored the protocol would pick it.
  const json items = json::array({
      tunnel_json("tcp-same", "tcp", "127.0.0.1:3000", std::nullopt),
      tunnel_json("upper", "HTTP", "127.0.0.1:3000", std::nullopt),
      tunnel_json("sub", "http", "127.0.0.1:3000", "MyApp"),
      tunnel_json("padded", "Http", " \tLOCALHOST:8080\u00A0", "other"),
      tunnel_json("late", "http", "127.0.0.1:3000", "MyApp"),
  });
  // The subdomain rule is one-sided. A caller who names none accepts any item for the target, so
  // localhost:8080 finds "padded" despite its "other". A caller who names one needs an equal one,
  // ignoring case and outer white space, so "fresh" passes over "upper", "sub" and "late" and a
  // tunnel is created.
  const MatchCase cases[] = {
      {"padded target, upper-case protocol", "  127.0.0.1:3000 ", std::nullopt, "upper"},
      {"subdomain differs in case", "127.0.0.1:3000", "myAPP", "sub"},
      {"item without subdomain never matches a subdomain", "127.0.0.1:3000", "fresh", "new"},
      {"blank subdomain counts as absent", "127.0.0.1:3000", " \t", "upper"},
      {"item padded with Unicode space", "localhost:8080", std::nullopt, "padded"},
      {"padded subdomain is trimmed", "localhost:8080", "\u3000OTHER ", "padded"},
      {"no HTTP tunnel for the target", "127.0.0.1:9999", std::nullopt, "new"},
  };
  ControlPlane cp({{"GET /api/v1/tunnels", {reply(200, {{"ok", true}, {"data", {{"items", items}}}})}},
                   {"POST /api/v1/tunnels", {reply(200, {{"data", tunnel_json("new", "http", "x", std::nullopt)}})}}});
  // The server's count runs on across cases, so the total before each case is subtracted to get
  // that case's own requests.
  std::size_t seen = 0;
  for (const auto& c : cases) {
    auto r = run_sync(ensure_http_tunnel(auth_for(cp), "web", c.target, c.subdomain, std::nullopt));
    ASSERT_TRUE(r.ok()) << c.what << ": " << r.error().message();
    EXPECT_EQ(r->id, c.expected_id) << c.what;
    const auto now = cp.requests_to("/api/v1/tunnels").size();
    EXPECT_EQ(now - seen, c.expected_id == "new" ? 2u : 1u) << c.what;  // the list, plus the creation
    seen = now;
  }
}

TEST(EnsureHttpTunnel, CreationBodies) {
  // The list reply has a data object without items, which must count as an empty list and lead on
  // to creation.
  ControlPlane cp({{"GET /api/v1/tunnels", {reply(200, {{"data", json::object()}})}},
                   {"POST /api/v1/tunnels", {reply(201, {{"data", tunnel_json("n", "http", "x", std::nullopt)}})}}});
  // Target and subdomain are sent trimmed. What is absent goes out as an explicit null rather than
  // being left out, and an empty pin counts as no pin, which makes both auth members null.
  const struct {
    std::string target;
    std::optional<std::string> subdomain, pin;
    json body;
  } cases[] = {
      {" 127.0.0.1:3000\n",
       " app ",
       "4321",
       {{"name", "web"},
        {"protocol", "http"},
        {"subdomain", "app"},
        {"local_target", "127.0.0.1:3000"},
        {"auth_mode", "pin"},
        {"auth_secret", "4321"}}},
      {"127.0.0.1:3000",
       std::nullopt,
       "",
       {{"name", "web"},
        {"protocol", "http"},
        {"subdomain", nullptr},
        {"local_target", "127.0.0.1:3000"},
        {"auth_mode", nullptr},
        {"auth_secret", nullptr}}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(run_sync(ensure_http_tunnel(auth_for(cp), "web", c.target, c.subdomain, c.pin)).ok());
    auto posts = cp.requests();
    // The record also holds the list requests; the creation comes after its list, so it is the
    // last entry.
    const auto& post = posts.back();
    EXPECT_EQ(post["method"], "POST");
    EXPECT_EQ(post["headers"]["content-type"], "application/json");
    EXPECT_EQ(post["headers"]["authorization"], "Bearer " + kToken);
    // Comparing parsed values keeps member order and spacing out of the test.
    EXPECT_EQ(json::parse(post["body"].get<std::string>()), c.body);
  }
}

TEST(EnsureHttpTunnel, ListFailureStopsBeforeCreating) {
  // No POST route is scripted; the single recorded request below shows that creation was not even
  // tried.
  ControlPlane cp({{"GET /api/v1/tunnels", {reply(401, {{"error", {{"code", "UNAUTHORIZED"}, {"message", "m"}}}})}}});
  auto r = run_sync(ensure_http_tunnel(auth_for(cp), "web", "127.0.0.1:1", std::nullopt, std::nullopt));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "[UNAUTHORIZED] m (HTTP 401)");
  EXPECT_EQ(cp.requests().size(), 1u);
}

TEST(PrivateResource, PostsTheBodyAndDecodesTheReply) {
  const json info = {{"id", "r1"},         {"site_id", "s1"}, {"name", "nas"},
                     {"nice_id", "nas-1"}, {"mode", "host"},  {"destination", "192.168.1.10"},
                     {"alias", "nas.lan"}};
  ControlPlane cp({{"POST /api/v1/private-resources", {reply(200, {{"data", info}})}}});
  auto r =
      run_sync(create_private_resource(auth_for(cp), {"nas", "host", "192.168.1.10", "nas.lan", std::nullopt, "53"}));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->nice_id, "nas-1");
  EXPECT_EQ(r->alias, "nas.lan");
  // The reply carries no tcp_ports, and unlike a missing grant member this decodes to an empty
  // string instead of an error.
  EXPECT_EQ(r->tcp_ports, "");
  auto requests = cp.requests();
  ASSERT_EQ(requests.size(), 1u);
  // The unset TCP ports must be posted as null, not dropped, while the UDP ports go through as
  // given.
  EXPECT_EQ(json::parse(requests[0]["body"].get<std::string>()), (json{{"name", "nas"},
                                                                       {"mode", "host"},
                                                                       {"destination", "192.168.1.10"},
                                                                       {"alias", "nas.lan"},
                                                                       {"tcp_ports", nullptr},
                                                                       {"udp_ports", "53"}}));
}

TEST(TrimUnicode, RemovesUnicodeWhiteSpaceAtBothEnds) {
  // Trimming has to look at whole characters, not bytes: in UTF-8, U+2003 is E2 80 83 and must go,
  // while U+200B is E2 80 8B and must stay. Only the ends are touched, so the space inside "a b"
  // survives.
  const struct {
    std::string in, out;
  } cases[] = {
      {"  a b  ", "a b"},
      {"\t\n\r\v\fa", "a"},
      {"\u00A0\u2003a\u3000\u202F", "a"},
      {"\u0085a\u2029", "a"},
      {"é", "é"},              // a multi-byte letter stays
      {"a\u200B", "a\u200B"},  // zero-width space is not white space
      {"   ", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_unicode(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace orvantis::control
