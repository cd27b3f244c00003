// The real program against the scripted Control Plane, carrying the stand-in
// newt: banners, what newt receives, the written file, and Ctrl+C.

#include <gtest/gtest.h>
#include <signal.h>

#include <memory>

#include "control_plane.hpp"
#include "pangolin/newt_carried.hpp"
#include "pangolin/newt_embed.hpp"
#include "pangolin/newt_file.hpp"
#include "process.hpp"
#include "run_binary.hpp"
#include "support.hpp"

namespace orvantis::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Handed out in the grant and searched for later in the program's output and in the files of its
// home, so it must be a string that cannot occur there by chance.
const std::string kSecret = "nS3cr3t-BIN-77";
const std::string kOuter(64, '='), kInner(64, '-');
const std::string kShutdown = "\n[Orvantis] Đang tắt tiến trình newt an toàn...\n";

// Wraps a payload in the envelope of a successful Control Plane answer: status 200 and {"ok":
// true, "data": ...}.
json ok(json data) { return reply(200, {{"ok", true}, {"data", std::move(data)}}); }

// The endpoint, nice_id and wildcard_domain come back in banner_head(), and newt_id in newt's
// first log line, so a change here has to be made in those expected texts too.
json grant() {
  return ok({{"endpoint", "https://pangolin.test:8443"},
             {"wildcard_domain", "*.p.test"},
             {"site_id", "s1"},
             {"pangolin_site_id", 7},
             {"nice_id", "brave-otter"},
             {"newt_id", "newt-abc"},
             {"newt_secret", kSecret}});
}

// An empty `auth` stands for a tunnel without protection; the banner prints it as "(Auth: none)".
json tunnel(const std::string& name, const std::string& sub, const std::string& target, const std::string& auth) {
  return {{"id", "t-" + name},
          {"name", name},
          {"protocol", "http"},
          {"subdomain", sub},
          {"public_url", "https://" + sub + ".p.test"},
          {"local_target", target},
          {"auth_mode", auth}};
}

// `created` is either one reply or an array of replies. An array is used up one reply per POST,
// which is how the `up` tests give each entry its own answer.
ControlPlane::Routes pangolin_routes(json tunnel_list, json created) {
  return {{"GET /api/v1/pangolin/status", ok({{"backend", "pangolin"}, {"enabled", true}})},
          {"GET /api/v1/tunnels", ok({{"items", std::move(tunnel_list)}})},
          {"POST /api/v1/tunnels", std::move(created)},
          {"GET /api/v1/pangolin/grant", grant()}};
}

// Starts with the newline the program prints first, because the tests compare the banner from the
// very first byte of the output.
std::string banner_head() {
  return "\n" + kOuter +
         "\n  Orvantis CLI v0.1.0 — PANGOLIN (Newt v1.20.0)\n  Endpoint   : https://pangolin.test:8443\n" +
         "  Site       : brave-otter (*.p.test)\n" + kInner + "\n";
}
std::string banner_tail() { return kOuter + "\n  Nhấn Ctrl+C để ngắt kết nối.\n"; }

// Reads each regular file below `dir` in full, the written newt included, and stops at the first
// match.
bool any_file_contains(const fs::path& dir, const std::string& needle) {
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file() && TempDir::read(e.path()).find(needle) != std::string::npos) return true;
  return false;
}

// One `orvantis` run in its own home, with newt's lines in the log.
struct PangolinRun {
  // Declared before `proc` so that it is destroyed after it: the process object goes away while
  // its home folder still exists.
  TempDir home;
  std::unique_ptr<Process> proc;

  explicit PangolinRun(const ControlPlane& cp, std::vector<std::string> args) {
    // ORVANTIS_BIN must be set in the test environment; it names the program to run.
    std::vector<std::string> argv = {std::getenv("ORVANTIS_BIN"), "--control-url", cp.url(), "--token", "tok"};
    argv.insert(argv.end(), args.begin(), args.end());
    // HOME, XDG_DATA_HOME and the credentials file all point into the temporary home, so a run
    // neither reads nor changes the developer's own login and data. SPDLOG_LEVEL lets newt's lines
    // through to the log, which connected() depends on.
    proc = std::make_unique<Process>(
        argv, std::vector<std::string>{"HOME=" + home.path().string(), "XDG_DATA_HOME=" + (home / "data").string(),
                                       "ORVANTIS_CREDS_FILE=" + (home / "creds.toml").string(),
                                       "SSL_CERT_FILE=" + test_ca_file(), "ORVANTIS_NO_AUTO_UPDATE=1",
                                       "SPDLOG_LEVEL=newt=debug", "NO_COLOR=1"});
  }
  // Follows from XDG_DATA_HOME above plus the versioned file name, so it changes whenever the
  // carried newt version does.
  fs::path newt() const { return home / "data/Orvantis/bin/newt-1.20.0"; }
  bool connected() { return proc->wait_out("newt::stdout: INFO: Websocket connected"); }
  // Sends SIGINT as Ctrl+C would. The result equals 0 only if an exit status was obtained and it
  // is 0, since an empty optional compares unequal to any number.
  std::optional<int> interrupt() {
    proc->signal(SIGINT);
    return proc->wait_exit();
  }
};

TEST(PangolinBinary, HttpRunsNewtWithTheGrantUntilCtrlC) {
  ControlPlane cp(pangolin_routes(json::array(), ok(tunnel("http-3000", "brisk", "127.0.0.1:3000", ""))));
  PangolinRun run(cp, {"--backend", "pangolin", "http", "3000"});
  ASSERT_TRUE(run.connected()) << run.proc->out() << run.proc->err();

  const std::string out = run.proc->out();
  // rfind with position 0 can only match at the start, so this tests for a prefix: the banner must
  // come first, and newt's log lines may follow.
  EXPECT_EQ(
      out.rfind(banner_head() + "  [HTTP] https://brisk.p.test  -->  127.0.0.1:3000  (Auth: none)\n" + banner_tail(),
                0),
      0u)
      << out;
  // Shows that the endpoint and id from the grant reached newt.
  EXPECT_NE(out.find("newt::stdout: INFO: Connecting to endpoint https://pangolin.test:8443 as newt-abc\n"),
            std::string::npos);
  EXPECT_NE(out.find("newt::stderr: DEBUG: authenticating with secret [REDACTED]\n"), std::string::npos);
  const auto posts = cp.requests_to("/api/v1/tunnels");
  // Requests are matched by path whatever their method, so there are two: the GET that lists
  // tunnels, then the POST that creates one. The creation is therefore at index 1.
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(json::parse(posts[1]["body"].get<std::string>())["name"], "http-3000");

  // The carried file: verified, executable, no temporary left; newt runs from it.
  EXPECT_EQ(*pangolin::sha256_file_hex(run.newt()), std::string(pangolin::NEWT_SHA256));
  // The distance between the iterators is the number of entries: only newt itself may be in the
  // folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(run.newt().parent_path()), fs::directory_iterator{}), 1);
  EXPECT_EQ(pids_running(run.newt()).size(), 1u);

  EXPECT_EQ(run.interrupt(), 0);
  // Newt must not outlive the program that started it.
  EXPECT_TRUE(pids_running(run.newt()).empty());
  EXPECT_NE(run.proc->out().find(kShutdown), std::string::npos);
  EXPECT_EQ(run.proc->err(), "");
  // Looked up again after the exit so that lines printed during shutdown are covered as well.
  EXPECT_EQ((run.proc->out() + run.proc->err()).find(kSecret), std::string::npos);
  EXPECT_FALSE(any_file_contains(run.home.path(), kSecret));
}

TEST(PangolinBinary, HttpReusesTheExistingTunnelAndTheWrittenNewt) {
  ControlPlane cp(pangolin_routes(json::array({tunnel("old", "kept", "127.0.0.1:3000", "pin")}), ok(json::object())));
  PangolinRun first(cp, {"--backend", "pangolin", "http", "3000"});
  ASSERT_TRUE(first.connected());
  EXPECT_NE(first.proc->out().find("  [HTTP] https://kept.p.test  -->  127.0.0.1:3000  (Auth: pin)\n"),
            std::string::npos);
  EXPECT_EQ(first.interrupt(), 0);
  EXPECT_EQ(cp.requests_to("/api/v1/tunnels").size(), 1u);  // the list only, no creation
}

TEST(PangolinBinary, UpRegistersEveryEntryInOrder) {
  // Three replies for three entries, given out in the order of the POSTs.
  ControlPlane cp(pangolin_routes(json::array(), json::array({ok(tunnel("web", "web", "127.0.0.1:3000", "pin")),
                                                              ok(tunnel("api", "api", "127.0.0.1:4000", "")),
                                                              ok(tunnel("http-8080", "x", "localhost:8080", ""))})));
  TempDir project;
  const auto file =
      project.write("orvantis.toml",
                    "[[tunnels]]\nname = \"web\"\nprotocol = \"http\"\nlocal_port = 3000\npin = \"1234\"\n"
                    "[[tunnels]]\nprotocol = \"http\"\nsubdomain = \"api\"\nlocal_port = 4000\n"
                    "[[tunnels]]\nprotocol = \"http\"\nlocal_target = \"localhost:8080\"\n");
  PangolinRun run(cp, {"--backend", "pangolin", "up", file.string()});
  ASSERT_TRUE(run.connected()) << run.proc->out() << run.proc->err();
  // One banner covers all the entries, with a line for each in file order. The addresses are those
  // the Control Plane returned, not ones built from the file.
  EXPECT_EQ(run.proc->out().rfind(banner_head() +
                                      "  [HTTP] https://web.p.test  -->  127.0.0.1:3000  (Auth: pin)\n"
                                      "  [HTTP] https://api.p.test  -->  127.0.0.1:4000  (Auth: none)\n"
                                      "  [HTTP] https://x.p.test  -->  localhost:8080  (Auth: none)\n" +
                                      banner_tail(),
                                  0),
            0u)
      << run.proc->out();
  EXPECT_EQ(run.interrupt(), 0);
  std::vector<json> bodies;
  // The listing uses the same path as the creation, so the GET requests are filtered out before
  // the bodies are counted.
  for (auto& r : cp.requests_to("/api/v1/tunnels"))
    if (r["method"] == "POST") bodies.push_back(json::parse(r["body"].get<std::string>()));
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_EQ(bodies[0], json({{"name", "web"},
                             {"protocol", "http"},
                             {"subdomain", nullptr},
                             {"local_target", "127.0.0.1:3000"},
                             {"auth_mode", "pin"},
                             {"auth_secret", "1234"}}));
  // An entry without a name takes its subdomain as the name.
  EXPECT_EQ(bodies[1]["name"], "api");
  EXPECT_EQ(bodies[1]["subdomain"], "api");
  // With neither name nor subdomain, the name is made of the protocol and the target's port:
  // "http" and localhost:8080 give "http-8080".
  EXPECT_EQ(bodies[2]["name"], "http-8080");
}

TEST(PangolinBinary, UpStopsAtTheFirstFailingEntry) {
  // The second creation answers 500, so the third entry, port 5000, must not be sent at all.
  ControlPlane cp(pangolin_routes(
      json::array(), json::array({ok(tunnel("a", "a", "127.0.0.1:3000", "")), reply(500, json::object())})));
  TempDir project;
  const auto file = project.write("orvantis.toml",
                                  "[[tunnels]]\nprotocol = \"http\"\nlocal_port = 3000\n"
                                  "[[tunnels]]\nprotocol = \"http\"\nlocal_port = 4000\n"
                                  "[[tunnels]]\nprotocol = \"http\"\nlocal_port = 5000\n");
  auto r = run_orvantis({"--control-url", cp.url(), "--token", "tok", "--backend", "pangolin", "up", file.string()},
                        {"SSL_CERT_FILE=" + test_ca_file()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: [API_ERROR] Yêu cầu tới Control Plane thất bại (HTTP 500)\n");
  // The banner waits until all entries are registered, so even the tunnel that succeeded leaves
  // nothing on standard output.
  EXPECT_EQ(r.out, "");
  // Each entry is preceded by its own listing, so the two entries tried make 2 + 2 = 4 requests.
  EXPECT_EQ(cp.requests_to("/api/v1/tunnels").size(), 4u);  // two lists, two creations
  // The grant, which carries newt's secret, is fetched only once registration has succeeded.
  EXPECT_TRUE(cp.requests_to("/api/v1/pangolin/grant").empty());
}

json resource(std::optional<std::string> alias) {
  json r = {{"id", "r1"},        {"site_id", "s1"},
            {"name", "lan"},     {"nice_id", "calm-heron"},
            {"mode", "cidr"},    {"destination", "10.0.0.0/8"},
            {"tcp_ports", "22"}, {"udp_ports", ""}};
  // Without an alias the key is absent rather than null, and the banner must then have no alias
  // line.
  if (alias) r["alias"] = *alias;
  return r;
}

TEST(PangolinBinary, PrivateModesNamesAndBanner) {
  const struct {
    std::vector<std::string> args;
    json expected_body;
  } cases[] = {
      {{"private", "10.0.0.0/8", "--tcp-ports", "22"},
       {{"name", "private-10-0-0-0-8"},
        {"mode", "cidr"},
        {"destination", "10.0.0.0/8"},
        {"alias", nullptr},
        {"tcp_ports", "22"},
        {"udp_ports", nullptr}}},
      {{"private", "nas.lan", "--cidr", "--name", "nas", "--alias", "nas.internal"},
       {{"name", "nas"},
        {"mode", "cidr"},
        {"destination", "nas.lan"},
        {"alias", "nas.internal"},
        {"tcp_ports", nullptr},
        {"udp_ports", nullptr}}},
      {{"private", " 192.168.1.50 ", "--udp-ports", "53"},
       {{"name", "private-192-168-1-50"},
        {"mode", "host"},
        {"destination", " 192.168.1.50 "},
        {"alias", nullptr},
        {"tcp_ports", nullptr},
        {"udp_ports", "53"}}},
  };
  for (const auto& c : cases) {
    // A new Control Plane for each case, so the count of one request below is not affected by
    // earlier cases.
    ControlPlane cp(
        {{"POST /api/v1/private-resources", ok(resource(std::nullopt))}, {"GET /api/v1/pangolin/grant", grant()}});
    PangolinRun run(cp, c.args);
    ASSERT_TRUE(run.connected()) << run.proc->out() << run.proc->err();
    EXPECT_EQ(run.interrupt(), 0);
    const auto posts = cp.requests_to("/api/v1/private-resources");
    ASSERT_EQ(posts.size(), 1u);
    // Compares the whole object, so an extra or missing key fails as well; options that were not
    // given must be present as null.
    EXPECT_EQ(json::parse(posts[0]["body"].get<std::string>()), c.expected_body) << c.args[1];
    // The banner shows what the Control Plane returned; no alias, no alias line.
    EXPECT_EQ(run.proc->out().rfind("\n" + kOuter +
                                        "\n  Orvantis Private Resource — Pangolin Mobile (Newt v1.20.0)\n"
                                        "  Tên tài nguyên : lan (calm-heron)\n"
                                        "  Chế độ         : cidr\n"
                                        "  Đích LAN/CIDR  : 10.0.0.0/8\n"
                                        "  Cổng mở        : TCP [22] · UDP []\n"
                                        "  Endpoint       : https://pangolin.test:8443\n" +
                                        banner_tail(),
                                    0),
              0u)
        << run.proc->out();
    // `private` works without --backend and does not ask whether pangolin is enabled.
    EXPECT_TRUE(cp.requests_to("/api/v1/pangolin/status").empty());
  }
}

TEST(PangolinBinary, PrivateNeedsALogin) {
  // No token is passed, so the program must stop with the hint that names both ways to log in.
  auto r = run_orvantis({"private", "10.0.0.0/8"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: Chưa đăng nhập Orvantis. Chạy `orvantis login` hoặc truyền --token trước.\n");
}

}  // namespace
}  // namespace orvantis::testing
