/*
 * Checks the client rules that need no live connection: the texts shown on the terminal, how many
 * tunnels one hello can carry, the wait between sessions, the route table, and the small choices
 * on heartbeat and UDP address family. Plain values go in and the result is compared, often with a
 * whole literal string, so a change of wording or spacing in the client has to be made here too.
 * The banner and route tests get their endpoints from one shared helper.
 */
#include <gtest/gtest.h>

#include "client/backoff.hpp"
#include "client/banner.hpp"
#include "client/route_table.hpp"
#include "client/handshake.hpp"
#include "client/hello.hpp"
#include "client/session.hpp"
#include "client/udp_relay.hpp"
#include "config/deployment.hpp"
#include "platform/os_name.hpp"

namespace orvantis::client {
namespace {

// Sets the members by name, so the one-line rows in the tests follow the order of these parameters
// and not the order in the struct.
proto::AssignedEndpoint endpoint(std::string id, proto::TunnelProtocol p, std::string url, std::string target,
                                 std::uint64_t speed, std::string auth) {
  proto::AssignedEndpoint e;
  e.tunnel_id = std::move(id);
  e.protocol = p;
  e.public_url = std::move(url);
  e.local_target = std::move(target);
  e.speed_limit_bps = speed;
  e.auth_mode = std::move(auth);
  return e;
}

TEST(Banner, MatchesTheLayoutByteForByte) {
  const std::vector<proto::AssignedEndpoint> endpoints = {
      endpoint("t1", proto::TunnelProtocol::Http, "https://app.orvantis.vn", "127.0.0.1:3000", 1250000, "none"),
      endpoint("t2", proto::TunnelProtocol::Udp, "udp://edge:30000", "127.0.0.1:19132", 0, "pin"),
  };
  const std::string eq(64, '='), dash(64, '-');
  // The session id is cut to eight characters: abcdef0123456789 shows as abcdef01. The limit
  // counts bytes per second and is shown in megabits, 1250000 * 8 / 1000000 = 10, while a limit of
  // 0 reads as unlimited.
  EXPECT_EQ(connection_banner("abcdef0123456789", "HN-01", endpoints, std::string("http://127.0.0.1:4040")),
            "\n" + eq +
                "\n  Orvantis CLI v0.1.0 — KẾT NỐI TRỰC TUYẾN\n  Edge Node  : HN-01 (Session: abcdef01)\n"
                "  Inspector  : http://127.0.0.1:4040\n" +
                dash +
                "\n  [HTTP] https://app.orvantis.vn  -->  127.0.0.1:3000  (Tốc độ: 10 Mbps, Auth: none)\n"
                "  [UDP] udp://edge:30000  -->  127.0.0.1:19132  (Tốc độ: Không giới hạn, Auth: pin)\n" +
                eq + "\n  Nhấn Ctrl+C để ngắt kết nối.\n");
  // An id shorter than eight characters is shown whole. Without an inspector address its line is
  // left out, so the dashes follow the session line directly.
  const auto short_id = connection_banner("abcde", "E", {}, std::nullopt);
  EXPECT_NE(short_id.find("(Session: abcde)\n" + dash), std::string::npos);
  EXPECT_EQ(short_id.find("Inspector"), std::string::npos);
  // The cut counts characters, not bytes. Each of these letters takes several bytes in UTF-8, so a
  // cut after eight bytes would keep far fewer than the eight expected here.
  EXPECT_NE(connection_banner("ếếếếếếếếếế", "E", {}, std::nullopt).find("(Session: ếếếếếếếế)"), std::string::npos);
}

// Every text in the banner and policy lines comes from the Edge: a hostile one
// stays on its own line, visible, and cannot erase or fake the lines around it.
TEST(Banner, EdgeTextsCannotDriveTheTerminal) {
  const std::vector<proto::AssignedEndpoint> endpoints = {
      endpoint("t1", proto::TunnelProtocol::Http, "https://a.vn\x1b[1A\x1b[2K", "127.0.0.1:3000", 0, "pin\r\n"),
  };
  // This id is exactly eight raw characters but fourteen once its two control bytes are written as
  // \x1b and \x07. It is expected whole, so the cut to eight must come before the escaping.
  const auto banner = connection_banner("id\x1b]0;x\x07", "HN\x1b[31m", endpoints, std::nullopt);
  EXPECT_NE(banner.find("  Edge Node  : HN\\x1b[31m (Session: id\\x1b]0;x\\x07)\n"), std::string::npos) << banner;
  EXPECT_NE(banner.find("  [HTTP] https://a.vn\\x1b[1A\\x1b[2K  -->  127.0.0.1:3000  (Tốc độ: Không giới hạn, "
                        "Auth: pin\\x0d\\x0a)\n"),
            std::string::npos)
      << banner;
  // Searches the whole banner, so a raw control byte is caught outside the two lines compared
  // above as well.
  EXPECT_EQ(banner.find('\x1b'), std::string::npos);
  EXPECT_EQ(banner.find('\r'), std::string::npos);

  const proto::PolicyUpdate suspended{"t\x1b[8m", 0, true, std::nullopt, std::string("quota\x1b[2J")};
  EXPECT_EQ(policy_line(suspended), "[Orvantis] CẢNH BÁO: Tunnel t\\x1b[8m đã bị tạm ngưng (quota\\x1b[2J)\n");
  const proto::PolicyUpdate slower{"t1", 0, false, std::nullopt, std::string("a\nb")};
  EXPECT_EQ(policy_line(slower), "[Orvantis] Cập nhật chính sách t1: tốc độ 0 Mbps (a\\x0ab)\n");
}

// The count of tunnels that fit is exact: that many encode within one frame,
// one more does not.
TEST(HelloSize, TooLargeNamesTheNumberOfTunnelsThatFit) {
  // Short targets let many tunnels fit and long ones few, so a fixed count in the message could
  // not satisfy both rounds.
  for (std::size_t target_len : {std::size_t{15}, std::size_t{200}}) {
    SessionOptions options;
    options.token = "orv_live_token";
    for (int i = 0; i < 4000; ++i) {
      proto::TunnelRequest r;
      r.protocol = proto::TunnelProtocol::Tcp;
      // The colon and the five digits take six characters, and 10000 + i stays at five digits up
      // to 13999. Each target is therefore exactly target_len long: nine letters plus ":10000" for
      // 15.
      r.local_target = std::string(target_len - 6, 'h') + ":" + std::to_string(10000 + i);
      options.requests.push_back(r);
    }
    auto error = hello_too_large(options.token, options.requests);
    ASSERT_TRUE(error) << target_len;
    const std::string& text = error->message();
    const std::string lead = "một ClientHello chỉ chứa được ";
    const auto at = text.find(lead);
    ASSERT_NE(at, std::string::npos) << text;
    // stoul reads the digits right after the lead text and stops at the first other character, so
    // the words behind the number do not matter.
    const std::size_t fit = std::stoul(text.substr(at + lead.size()));
    // Encodes the same hello with only the first n requests. The version and OS name are part of
    // the frame, so they must be the real ones for the size to be exact.
    auto size_of = [&](std::size_t n) {
      std::vector<proto::TunnelRequest> first(options.requests.begin(), options.requests.begin() + n);
      const proto::ControlMessage hello{
          proto::ClientHello{options.token, deployment::kVersion, platform::kOsName, first}};
      return proto::encode(hello)->size();
    };
    EXPECT_LE(size_of(fit), proto::MAX_FRAME_LEN) << target_len;
    EXPECT_GT(size_of(fit + 1), proto::MAX_FRAME_LEN) << target_len;
    // The check has to agree with its own message: cut down to the number it named, the same list
    // is accepted.
    options.requests.resize(fit);
    EXPECT_FALSE(hello_too_large(options.token, options.requests)) << target_len;
  }
}

// The result is rounded down: 124999 * 8 = 999992, just under one megabit, gives 0. For the
// largest value, multiplying by 8 first would wrap in 64 bits, while dividing by 125000 gives the
// number expected here.
TEST(Banner, SpeedIsWholeMegabits) {
  EXPECT_EQ(speed_text(0), "Không giới hạn");
  EXPECT_EQ(speed_text(1250000), "10 Mbps");
  EXPECT_EQ(speed_text(124999), "0 Mbps");
  EXPECT_EQ(speed_text(UINT64_MAX), "147573952589676 Mbps");  // no overflow
}

// A rate of 0 is printed as 0 Mbps here, unlike in the banner. A missing and an empty reason look
// the same in an update, but not in a suspension: missing gives the standard explanation, empty
// gives "()".
TEST(PolicyLines, UpdateAndSuspension) {
  struct Case {
    proto::PolicyUpdate update;
    std::string line;
  } cases[] = {
      {{"t1", 1250000, false, std::nullopt, std::nullopt}, "[Orvantis] Cập nhật chính sách t1: tốc độ 10 Mbps\n"},
      {{"t1", 0, false, std::nullopt, std::string("")}, "[Orvantis] Cập nhật chính sách t1: tốc độ 0 Mbps\n"},
      {{"t1", 8000000, false, std::nullopt, std::string("gói mới")},
       "[Orvantis] Cập nhật chính sách t1: tốc độ 64 Mbps (gói mới)\n"},
      {{"t1", 0, true, std::nullopt, std::nullopt},
       "[Orvantis] CẢNH BÁO: Tunnel t1 đã bị tạm ngưng (hết hạn mức hoặc bị khóa)\n"},
      {{"t1", 0, true, std::nullopt, std::string("")}, "[Orvantis] CẢNH BÁO: Tunnel t1 đã bị tạm ngưng ()\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(policy_line(c.update), c.line);
}

TEST(Backoff, DoublesToSixtyAndResetsAfterAStableSession) {
  using std::chrono::milliseconds;
  Backoff b = session_backoff();
  std::vector<long> waits;
  for (int i = 0; i < 8; ++i) {
    // The first argument is how long the last session lasted. At 100 ms none counts as stable, so
    // the wait keeps doubling from 2 s until 64 s would pass the cap of 60 s.
    waits.push_back(b.next_wait(milliseconds(100), std::nullopt).count());
    b.waited();
  }
  EXPECT_EQ(waits, (std::vector<long>{2000, 4000, 8000, 16000, 32000, 60000, 60000, 60000}));
  // One millisecond past 10 s is enough to start again at 2 s; the next session, at exactly 10 s,
  // carries on to 4 s.
  EXPECT_EQ(b.next_wait(milliseconds(10001), std::nullopt).count(), 2000);
  b.waited();
  EXPECT_EQ(b.next_wait(milliseconds(10000), std::nullopt).count(), 4000);  // exactly 10 s is not "more"
  b.waited();
  // A drain delay replaces the wait, and the back-off still doubles.
  EXPECT_EQ(b.next_wait(milliseconds(0), milliseconds(5000)).count(), 5000);
  b.waited();
  // The drain delay of 5 s stood in for the 8 s step, which still counts as used, so 16 s comes
  // next.
  EXPECT_EQ(b.next_wait(milliseconds(0), std::nullopt).count(), 16000);
}

TEST(RouteTableTest, LaterDuplicatesWinAndPoliciesApplyInPlace) {
  RouteTable routes({endpoint("a", proto::TunnelProtocol::Tcp, "u1", "x:1", 1, "none"),
                     endpoint("a", proto::TunnelProtocol::Tcp, "u2", "x:1", 2, "none")});
  EXPECT_EQ(routes.get("a")->public_url, "u2");
  EXPECT_FALSE(routes.get("b"));
  // Without an auth mode the policy changes only the speed and "none" stays; the second call
  // passes one and replaces it. An unknown id is reported with false.
  EXPECT_TRUE(routes.apply_policy("a", 99, std::nullopt));
  EXPECT_EQ(routes.get("a")->speed_limit_bps, 99u);
  EXPECT_EQ(routes.get("a")->auth_mode, "none");
  EXPECT_TRUE(routes.apply_policy("a", 5, std::string("pin")));
  EXPECT_EQ(routes.get("a")->auth_mode, "pin");
  EXPECT_FALSE(routes.apply_policy("zzz", 1, std::nullopt));
}

// Intervals under five seconds, 0 included, are raised to 5. For the address family, a bracket
// that is never closed does not count as IPv6, and neither does a host name.
TEST(SessionRules, HeartbeatPeriodAndUdpBindFamily) {
  const std::pair<std::uint16_t, long> periods[] = {{0, 5}, {3, 5}, {5, 5}, {30, 30}};
  for (auto [interval, secs] : periods) EXPECT_EQ(heartbeat_period(interval).count(), secs);
  EXPECT_TRUE(udp_target_is_ipv6("[::1]:27015"));
  EXPECT_FALSE(udp_target_is_ipv6("127.0.0.1:27015"));
  EXPECT_FALSE(udp_target_is_ipv6("localhost:27015"));
  EXPECT_FALSE(udp_target_is_ipv6("[::1"));
}

}  // namespace
}  // namespace orvantis::client
