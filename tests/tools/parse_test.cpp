// The dev Edge's command line and admin lines.
#include <gtest/gtest.h>

#include "tools/dev-edge/admin.hpp"
#include "tools/dev-edge/options.hpp"

namespace orvantis::dev_edge {
namespace {

TEST(DevEdgeOptions, DefaultsAreLoopbackOnly) {
  auto o = parse_options({});
  ASSERT_TRUE(o) << o.error().message();
  EXPECT_EQ(o->listen, "127.0.0.1:4443");
  EXPECT_EQ(o->public_bind, "127.0.0.1");
  EXPECT_FALSE(o->reject);
}

// A value may follow "=" or come as the next argument, while --free-tier stands alone. The
// bracketed IPv6 address checks that colons inside the host are not taken for the port separator.
TEST(DevEdgeOptions, ValuesAreParsedInBothSpellings) {
  auto o = parse_options({"--reject=PortUnavailable", "--heartbeat", "3", "--speed=1250000", "--listen", "[::1]:0",
                          "--echo-target", "a:1", "--free-tier"});
  ASSERT_TRUE(o) << o.error().message();
  EXPECT_EQ(o->reject, proto::RejectCode::PortUnavailable);
  EXPECT_EQ(o->heartbeat_secs, 3);
  EXPECT_EQ(o->speed_bps, 1250000u);
  EXPECT_EQ(o->listen, "[::1]:0");
  EXPECT_EQ(o->echo_target, "a:1");
  EXPECT_TRUE(o->free_tier);
}

TEST(DevEdgeOptions, BadCommandLinesAreRefused) {
  const std::vector<std::vector<std::string>> cases{
      {"--listen", "0.0.0.0:4443"},  // not loopback
      {"--public-bind", "0.0.0.0"},  // not loopback
      {"--admin", "localhost:1"},    // not a literal address
      {"--listen", "127.0.0.1"},     // no port
      {"--reject", "Nope"},
      {"--heartbeat", "70000"},  // over u16
      {"--speed", "-1"},
      {"--cert", "c.pem"},  // without --key
      {"--heartbeat"},      // no value
      {"--frobnicate"},
      {"--free-tier=yes"},
  };
  // Some cases hold a single argument, so args[1] is read only when it exists.
  for (const auto& args : cases)
    EXPECT_FALSE(parse_options(args)) << args[0] << " " << (args.size() > 1 ? args[1] : "");
  // The same address is refused in the first case above; only --allow-remote differs.
  EXPECT_TRUE(parse_options({"--listen", "0.0.0.0:4443", "--allow-remote"}));
}

// The policy fields are id, speed, a 0 or 1 flag, then an optional word and optional free text.
// The double space and the newline check that the text is split into words and joined again with
// single spaces: "over  quota\n" becomes "over quota". Left-out fields come back as nullopt, not
// as empty strings. 65535 is the largest delay that fits 16 bits.
TEST(DevEdgeAdmin, LinesParseIntoCommands) {
  auto policy = parse_admin_line("policy t1 1250000 1 basic over  quota\n");
  ASSERT_TRUE(policy);
  EXPECT_EQ(std::get<proto::PolicyUpdate>(*policy), (proto::PolicyUpdate{"t1", 1250000, true, "basic", "over quota"}));
  auto bare = parse_admin_line("policy t1 5 0");
  ASSERT_TRUE(bare);
  EXPECT_EQ(std::get<proto::PolicyUpdate>(*bare), (proto::PolicyUpdate{"t1", 5, false, std::nullopt, std::nullopt}));
  auto raw = parse_admin_line("raw 0aFF");
  ASSERT_TRUE(raw);
  EXPECT_EQ(std::get<RawCommand>(*raw).payload, (proto::Bytes{0x0a, 0xff}));
  auto drain = parse_admin_line("drain 65535");
  ASSERT_TRUE(drain);
  EXPECT_EQ(std::get<proto::DrainReconnect>(*drain).retry_after_secs, 65535);
}

// Near misses of the lines accepted above: a flag of 2, a delay one past 65535, an odd number of
// hex digits, and letters that are not hex. An empty line is an error too, not a command that does
// nothing.
TEST(DevEdgeAdmin, BadLinesAreErrors) {
  for (const char* line : {"", "policy t1", "policy t1 x 0", "policy t1 5 2", "drain", "drain 65536", "drain -1",
                           "raw 0", "raw zz", "drop now", "launch"}) {
    EXPECT_FALSE(parse_admin_line(line)) << line;
  }
}

}  // namespace
}  // namespace orvantis::dev_edge
