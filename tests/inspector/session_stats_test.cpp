#include "inspector/session_stats.hpp"

#include <gtest/gtest.h>

namespace orvantis::inspector {
namespace {

using namespace std::chrono_literals;

TEST(SessionStats, FollowsTheLinkAcrossReconnects) {
  // The clock lambda captures this variable by reference, so adding to it moves time for the stats
  // without sleeping.
  auto now = std::chrono::steady_clock::time_point{} + 100s;
  SessionStats stats([&] { return now; });
  EXPECT_EQ(stats.view().state, LinkState::Connecting);
  EXPECT_FALSE(stats.view().edge_code);

  stats.connected("hcm1", {{"a", "http", "https://a", "127.0.0.1:1", "none", 0, false, std::nullopt}});
  EXPECT_FALSE(stats.view().heartbeat_ack_age_secs) << "no ack yet";
  stats.heartbeat_acknowledged();
  now += 2500ms;
  // The age is worked out when the view is taken: acknowledged at 100 s, viewed at 102.5 s.
  EXPECT_DOUBLE_EQ(*stats.view().heartbeat_ack_age_secs, 2.5);
  EXPECT_EQ(stats.view().reconnects, 0u);

  stats.disconnected();
  EXPECT_EQ(stats.view().state, LinkState::Reconnecting);
  // A repeated disconnect must change nothing. Reconnects are counted when a link comes back, so
  // the total below is 1, not 2.
  stats.disconnected();
  EXPECT_EQ(stats.view().state, LinkState::Reconnecting);

  stats.connected("sgn1", {{"b", "tcp", "tcp://b:1", "127.0.0.1:2", "none", 0, false, std::nullopt}});
  const auto view = stats.view();
  EXPECT_EQ(view.state, LinkState::Connected);
  EXPECT_EQ(view.edge_code, "sgn1");
  EXPECT_EQ(view.reconnects, 1u);
  EXPECT_FALSE(view.heartbeat_ack_age_secs) << "the old connection's ack says nothing";
  ASSERT_EQ(view.tunnels.size(), 1u);
  EXPECT_EQ(view.tunnels[0].info.tunnel_id, "b");
  // Connecting replaces the tunnel list instead of merging it, so tunnels of the old session can
  // no longer be looked up.
  EXPECT_FALSE(stats.tunnel("a"));
  EXPECT_EQ(stats.tunnel("b")->local_target, "127.0.0.1:2");
}

TEST(SessionStats, ReadsTheLinksFiguresWhileItIsOpenAndKeepsItsWaits) {
  SessionStats stats;
  EXPECT_FALSE(stats.view().edge_rtt_secs);
  LinkFigures link{0.1, 3};
  stats.link_opened([&] { return link; });
  link.window_waits = 5;
  EXPECT_DOUBLE_EQ(*stats.view().edge_rtt_secs, 0.1);
  EXPECT_EQ(stats.view().window_waits, 5u) << "read when asked";
  stats.link_closed();
  EXPECT_FALSE(stats.view().edge_rtt_secs) << "no round trip without a connection";
  EXPECT_EQ(stats.view().window_waits, 5u);
  LinkFigures next{std::nullopt, 2};
  stats.link_opened([&] { return next; });
  EXPECT_FALSE(stats.view().edge_rtt_secs) << "not yet measured on the new connection";
  EXPECT_EQ(stats.view().window_waits, 7u) << "a counter across reconnects";
  stats.link_closed();
  stats.link_closed();
  EXPECT_EQ(stats.view().window_waits, 7u);
}

// Attempts count by result; a reload's new connection replaces the old one
// without a reconnect, and a failed one leaves the count as it was.
TEST(SessionStats, CountsAttemptsAndTellsAHandoverFromAReconnect) {
  SessionStats stats;
  const std::vector<TunnelInfo> one{{"a", "http", "https://a", "127.0.0.1:1", "none", 0, false, std::nullopt}};
  stats.attempt_failed();
  stats.connected("hcm1", one);
  stats.expect_handover(true);
  stats.connected("hcm1", one);
  EXPECT_EQ(stats.view().reconnects, 0u);
  stats.expect_handover(true);
  stats.expect_handover(false);  // the new connection did not come up
  stats.disconnected();
  stats.connected("hcm1", one);
  const auto view = stats.view();
  EXPECT_EQ(view.reconnects, 1u);
  EXPECT_EQ(view.attempts_ok, 3u);
  EXPECT_EQ(view.attempts_failed, 1u);
}

TEST(SessionStats, CountsStreamsAndBytesPerTunnelAndInTotal) {
  SessionStats stats;
  stats.connected("e", {{"a", "http", "u", "t", "none", 0, false, std::nullopt}});
  {
    const OpenStream s1(&stats, "a");
    // A stream of an unlisted tunnel still gets counters and counts towards the session totals,
    // which is why two streams are open while tunnel "a" shows one.
    const OpenStream s2(&stats, "gone");  // a tunnel the session no longer lists
    s1.counters()->bytes_in += 10;
    s2.counters()->bytes_out += 5;
    const auto view = stats.view();
    EXPECT_EQ(view.streams_open, 2u);
    EXPECT_EQ(view.tunnels[0].open_connections, 1u);
    EXPECT_EQ(view.tunnels[0].bytes_in, 10u);
    EXPECT_EQ(view.bytes_out, 5u);
  }
  // Without stats there is nothing to count into, so counters() is null and callers must check it.
  // The totals below stay at 2.
  const OpenStream none(nullptr, "a");
  EXPECT_EQ(none.counters(), nullptr);
  const auto view = stats.view();
  EXPECT_EQ(view.streams_open, 0u);
  EXPECT_EQ(view.streams_total, 2u);
  EXPECT_EQ(view.tunnels[0].connections_total, 1u);

  // An absent auth mode means "leave it as it is", so "none" survives here, whereas the speed
  // limit and the suspended flag are overwritten by each call.
  stats.apply_policy("a", 500, true, std::nullopt);
  EXPECT_EQ(stats.tunnel("a")->speed_limit_bps, 500u);
  EXPECT_TRUE(stats.tunnel("a")->suspended);
  EXPECT_EQ(stats.tunnel("a")->auth_mode, "none");
  stats.apply_policy("a", 0, false, std::string("pin"));
  EXPECT_EQ(stats.tunnel("a")->auth_mode, "pin");
  EXPECT_FALSE(stats.tunnel("a")->suspended);
}

}  // namespace
}  // namespace orvantis::inspector
