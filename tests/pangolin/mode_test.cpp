/*
 * Pins the exact text of tunnel names, private-resource modes and the two terminal banners. The
 * naming tests are mostly tables of input and expected output, so a new rule is a new row. The
 * banner tests start from one shared grant, change single fields, and compare either the whole
 * banner or just the lines that carry the changed fields.
 */
#include <gtest/gtest.h>

#include "pangolin/pangolin_mode.hpp"

namespace orvantis::pangolin {
namespace {

TEST(PangolinNaming, HttpTunnel) {
  // Only a missing name falls back to the port; nullopt and an empty string are different inputs
  // here.
  EXPECT_EQ(http_tunnel_name(std::nullopt, 3000), "http-3000");
  EXPECT_EQ(http_tunnel_name(std::string("App"), 3000), "App");
  EXPECT_EQ(http_tunnel_name(std::string(""), 3000), "");  // given but empty: kept
}

TEST(PangolinNaming, ProjectEntry) {
  const auto entry = [](std::optional<std::string> name, std::optional<std::string> sub,
                        std::optional<std::uint16_t> port) {
    config::TunnelConfigEntry e;
    e.name = std::move(name);
    e.subdomain = std::move(sub);
    e.local_port = port;
    return e;
  };
  proto::TunnelRequest request;
  // Supplies the port for the last row: with no name, subdomain or local port in the entry, 8080
  // is taken from this target and gives http-8080.
  request.local_target = "localhost:8080";
  // Each row takes away one more source, which fixes the order: name, subdomain, the entry's port,
  // then the request's target.
  const struct {
    config::TunnelConfigEntry entry;
    std::string expected;
  } cases[] = {
      {entry("web", "shop", 3000), "web"},
      {entry(std::nullopt, "shop", 3000), "shop"},
      {entry(std::nullopt, std::nullopt, 3000), "http-3000"},
      {entry(std::nullopt, std::nullopt, std::nullopt), "http-8080"},
  };
  for (const auto& c : cases) EXPECT_EQ(project_tunnel_name(c.entry, request), c.expected);
}

TEST(PangolinNaming, PrivateModeAndDefaultName) {
  // A slash makes the mode cidr even with the flag off, and the flag makes nas.lan cidr without a
  // slash. In the default name each dot, slash and colon becomes its own dash, so fd00::1 gives
  // private-fd00--1 with two dashes. Outer spaces are trimmed before that, or they would show up
  // in the name.
  const struct {
    std::string destination;
    bool cidr;
    std::string mode, name;
  } cases[] = {
      {"192.168.1.0/24", false, "cidr", "private-192-168-1-0-24"},
      {"10.0.0.0/8", false, "cidr", "private-10-0-0-0-8"},
      {"nas.lan", true, "cidr", "private-nas-lan"},
      {"192.168.1.50", false, "host", "private-192-168-1-50"},
      {"  192.168.1.50 ", false, "host", "private-192-168-1-50"},
      {"fd00::1", false, "host", "private-fd00--1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(private_mode(c.destination, c.cidr), c.mode) << c.destination;
    EXPECT_EQ(private_default_name(c.destination), c.name) << c.destination;
  }
}

// The secret is filled in on purpose: a banner that printed it would fail the whole-text
// comparisons below.
control::NewtGrant grant() {
  control::NewtGrant g;
  g.endpoint = "https://pangolin.orvantis.vn";
  g.nice_id = "brave-otter";
  g.wildcard_domain = "*.p.orvantis.vn";
  g.newt_secret = "never-shown";
  return g;
}

TEST(PangolinBanner, ListsEveryTunnelWithItsAuthMode) {
  control::TunnelInfo a, b;
  a.protocol = "http";
  a.public_url = "https://shop.p.orvantis.vn";
  a.local_target = "127.0.0.1:3000";
  a.auth_mode = "pin";
  // Mixed case, yet expected as [HTTP] like the first tunnel. The auth mode of this one stays
  // unset, which the banner has to show as none.
  b.protocol = "Http";
  b.public_url = "https://api.p.orvantis.vn";
  b.local_target = "localhost:8080";
  // Round brackets matter: with braces, 64 and the character would be read as a list of two
  // characters instead of a count.
  const std::string outer(64, '='), inner(64, '-');
  EXPECT_EQ(pangolin_banner(grant(), {a, b}),
            "\n" + outer +
                "\n  Orvantis CLI v0.1.0 — PANGOLIN (Newt v1.20.0)\n"
                "  Endpoint   : https://pangolin.orvantis.vn\n"
                "  Site       : brave-otter (*.p.orvantis.vn)\n" +
                inner +
                "\n  [HTTP] https://shop.p.orvantis.vn  -->  127.0.0.1:3000  (Auth: pin)\n"
                "  [HTTP] https://api.p.orvantis.vn  -->  localhost:8080  (Auth: none)\n" +
                outer + "\n  Nhấn Ctrl+C để ngắt kết nối.\n");
}

TEST(PangolinBanner, ControlPlaneTextsCannotDriveTheTerminal) {
  control::TunnelInfo t;
  // The expected text has HTTP in capitals but \x1b in lower case, so escaping has to follow the
  // upper-casing; the other order would give \X1B.
  t.protocol = "http\x1b[2K";
  t.public_url = "https://x.vn\r\x1b[1A";
  t.local_target = "127.0.0.1:1";
  // The literal is split because a hex escape takes in every hex digit that follows, so the 8
  // would become part of it. The two bytes are the UTF-8 form of the control character U+009B,
  // expected as one escape, \x9b, and not as two.
  t.auth_mode =
      "\xC2\x9B"
      "8m";
  auto g = grant();
  g.nice_id = "otter\x07";
  const auto banner = pangolin_banner(g, {t});
  EXPECT_NE(banner.find("  Site       : otter\\x07 (*.p.orvantis.vn)\n"), std::string::npos) << banner;
  EXPECT_NE(banner.find("  [HTTP\\x1b[2K] https://x.vn\\x0d\\x1b[1A  -->  127.0.0.1:1  (Auth: \\x9b8m)\n"),
            std::string::npos)
      << banner;
  control::PrivateResourceInfo r;
  r.name = "n\x1b]0;t\x07";
  // A raw newline would let the alias start a banner line of its own; it has to stay on its line
  // as \x0a.
  r.alias = "a\nb";
  const auto priv = private_banner(r, g);
  EXPECT_NE(priv.find("n\\x1b]0;t\\x07"), std::string::npos) << priv;
  EXPECT_NE(priv.find("Tên miền nội bộ: a\\x0ab\n"), std::string::npos) << priv;
}

TEST(PangolinBanner, PrivateResourceWithAndWithoutAlias) {
  control::PrivateResourceInfo r;
  r.name = "private-10-0-0-0-8";
  r.nice_id = "calm-heron";
  r.mode = "cidr";
  r.destination = "10.0.0.0/8";
  // The UDP ports stay unset, which the banner shows as empty brackets.
  r.tcp_ports = "22,443";
  const std::string outer(64, '=');
  // The expected text is cut where the optional alias line goes, so both comparisons share the
  // same halves and differ in that one line only.
  const std::string head = "\n" + outer +
                           "\n  Orvantis Private Resource — Pangolin Mobile (Newt v1.20.0)\n"
                           "  Tên tài nguyên : private-10-0-0-0-8 (calm-heron)\n"
                           "  Chế độ         : cidr\n"
                           "  Đích LAN/CIDR  : 10.0.0.0/8\n";
  const std::string tail =
      "  Cổng mở        : TCP [22,443] · UDP []\n"
      "  Endpoint       : https://pangolin.orvantis.vn\n" +
      outer + "\n  Nhấn Ctrl+C để ngắt kết nối.\n";
  EXPECT_EQ(private_banner(r, grant()), head + tail);
  r.alias = "nas.internal";
  EXPECT_EQ(private_banner(r, grant()), head + "  Tên miền nội bộ: nas.internal\n" + tail);
}

}  // namespace
}  // namespace orvantis::pangolin
