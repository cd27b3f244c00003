/*
 * Checks the access rules a tunnel can carry, from single texts up to keys in a project file. The
 * parsers return either a value or an error, so refused input is tested through a falsy result
 * and, in places, through the wording of the error. Passwords get a second look: they must match
 * correctly and must stay out of messages. The last test takes the whole path:
 * parse_project_config reads and validates the values, then project_origins checks them against
 * the entry's protocol and builds the map of origins that need special handling.
 */
#include <gtest/gtest.h>

#include "platform/text.hpp"
#include "config/access.hpp"
#include "config/origin.hpp"
#include "config/project.hpp"

namespace orvantis::config {
namespace {

struct CidrCase {
  const char* text;
  const char* shown;  // cidr_text of the result; nullptr: refused
};

TEST(AccessCidr, EdgeCasesAndBadMasks) {
  const CidrCase cases[] = {
      {"10.0.0.0/8", "10.0.0.0/8"},
      {"0.0.0.0/0", "0.0.0.0/0"},
      {"203.0.113.7", "203.0.113.7/32"},
      {"203.0.113.7/32", "203.0.113.7/32"},
      {" 192.168.1.0/24 ", "192.168.1.0/24"},
      {"::/0", "::/0"},
      {"::1", "::1/128"},
      {"2001:db8::/32", "2001:db8::/32"},
      {"2001:db8::1/128", "2001:db8::1/128"},
      {"::ffff:10.0.0.0/104", "10.0.0.0/8"},  // mapped ranges are IPv4 ranges
      {"::ffff:192.0.2.1", "192.0.2.1/32"},
      {"10.0.0.1/8", nullptr},  // host bits set
      {"10.0.0.0/33", nullptr},
      {"2001:db8::/129", nullptr},
      {"10.0.0.0/-1", nullptr},
      {"10.0.0.0/", nullptr},
      {"10.0.0.0/+8", nullptr},
      {"10.0.0.0/8/8", nullptr},
      {"10.0.0/8", nullptr},
      {"example.com/8", nullptr},
      {"", nullptr},
      {"/8", nullptr},
      {"fe80::1%eth0", nullptr},
  };
  for (const auto& c : cases) {
    auto parsed = parse_cidr(c.text);
    if (c.shown == nullptr) {
      // ASSERT rather than EXPECT: it leaves the test here, so error() is not read from a parse
      // that succeeded.
      ASSERT_FALSE(parsed) << c.text;
      EXPECT_NE(parsed.error().message().find("dải địa chỉ không hợp lệ"), std::string::npos);
    } else {
      // The streamed part is evaluated only when the assertion fails, which is what makes
      // parsed.error() valid in it.
      ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().message();
      EXPECT_EQ(cidr_text(*parsed), c.shown) << c.text;
    }
  }
}

// The first colon ends the user name, so later colons belong to the password.
TEST(AccessCredentials, ParsingKeepsPasswordsOutOfMessages) {
  auto plain = parse_basic_auth("alice:s3cret:with:colons");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->user, "alice");
  EXPECT_EQ(plain->secret, "s3cret:with:colons");
  EXPECT_FALSE(plain->hashed);
  // In order: no colon, empty user, empty password, a control character in either half, and a text
  // that starts like a stored hash but is not accepted as one. That last text is refused instead
  // of falling back to a plain password.
  const char* refused[] = {"alice", ":pw", "alice:", "al\nice:pw", "alice:p\x01w", "alice:pbkdf2-sha256$1$x$y"};
  for (const char* text : refused) {
    auto parsed = parse_basic_auth(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error().message().find("pw"), std::string::npos) << parsed.error().message();
  }
  // Passwords have an upper length, and 2000 characters is beyond it.
  EXPECT_FALSE(parse_basic_auth("alice:" + std::string(2000, 'x')));
}

TEST(AccessCredentials, HashesMatchOnlyTheirPassword) {
  // This form takes the salt and the iteration count, so its result is the same on every run. The
  // one-argument form used below picks its own salt and returns a result that can fail.
  const std::string stored = hash_password("correct horse", "0123456789abcdef", 1000);
  EXPECT_TRUE(stored.starts_with("pbkdf2-sha256$1000$"));
  // A stored hash goes where the password would stand in user:password; its prefix is what sets
  // hashed.
  auto credential = parse_basic_auth("bob:" + stored);
  ASSERT_TRUE(credential);
  EXPECT_TRUE(credential->hashed);
  EXPECT_TRUE(password_matches(*credential, "correct horse"));
  EXPECT_FALSE(password_matches(*credential, "correct horsE"));
  EXPECT_FALSE(password_matches(*credential, ""));
  auto fresh = hash_password("pw");
  ASSERT_TRUE(fresh);
  EXPECT_NE(*fresh, *hash_password("pw"));  // a new salt each time
  EXPECT_TRUE(password_matches(*parse_basic_auth("u:" + *fresh), "pw"));
  // With hashed false the secret is the password itself, and a trailing space makes a different
  // password.
  const Credential plain{"u", "pw", false};
  EXPECT_TRUE(password_matches(plain, "pw"));
  EXPECT_FALSE(password_matches(plain, "pw "));
  // A work factor past the bound would let a file stall every request.
  std::string heavy = stored;
  // Swaps the count alone (6 is the length of "$1000$") and leaves salt and digest as they were,
  // so the refusal can only come from the count.
  heavy.replace(heavy.find("$1000$"), 6, "$20000000$");
  EXPECT_FALSE(parse_basic_auth("u:" + heavy));
}

TEST(AccessLimits, RatesAndCounts) {
  // A rate is a count and a window in seconds. 600/m stays {600, 60} and is not reduced to {10,
  // 1}, although the average is the same.
  EXPECT_EQ(*parse_rate_limit("10/s"), (RateLimit{10, 1}));
  EXPECT_EQ(*parse_rate_limit("600/m"), (RateLimit{600, 60}));
  // The count is plain digits from 1 up to a bound below 2000000, and the unit is required and
  // case-sensitive.
  for (const char* bad : {"10", "10/h", "0/s", "-1/s", "/s", "10/S", "1e3/s", "2000000/s"})
    EXPECT_FALSE(parse_rate_limit(bad)) << bad;
  EXPECT_EQ(*parse_conn_limit("4"), 4U);
  // Zero is an error, not a way to say "no limit", and 1000001 is past the upper bound.
  for (const char* bad : {"0", "-1", "x", "", "1000001"}) EXPECT_FALSE(parse_conn_limit(bad)) << bad;
}

TEST(AccessBase64, StrictDecoding) {
  EXPECT_EQ(*text::base64_decode("YWxpY2U6cHc="), "alice:pw");
  EXPECT_EQ(*text::base64_decode("YQ=="), "a");
  EXPECT_EQ(*text::base64_decode(""), "");
  // Padding must complete the last group of four and may stand only at the end. White space is
  // refused, not skipped.
  for (const char* bad : {"YWxpY2U6cHc", "YQ=", "Y===", "YQ==YQ==", "YW x", "YW\nx", "YQ!="})
    EXPECT_FALSE(text::base64_decode(bad)) << bad;
  // Lengths 1, 2 and 3 encode with two, one and no padding characters. The last text needs its
  // explicit length, because its leading zero byte would end a C string at once.
  for (const std::string& text : {std::string("a"), std::string("ab"), std::string("abc"), std::string("\0\xff", 2)})
    EXPECT_EQ(*text::base64_decode(text::base64_encode(text)), text);
}

TEST(AccessProject, KeysReadAndCheckedAgainstTheProtocol) {
  auto config = parse_project_config(
      "[[tunnels]]\nprotocol = \"http\"\nlocal_port = 3000\n"
      "basic_auth = [\"alice:pw\", \"bob:pw2\"]\nallow_cidr = \"127.0.0.0/8\"\ndeny_cidr = [\"127.0.0.2\"]\n"
      "max_conns_per_ip = 4\nrate_limit = \"5/s\"\n");
  ASSERT_TRUE(config) << config.error().message();
  // Refers into config, which therefore has to outlive it.
  const AccessRules& rules = config->tunnels[0].origin.access;
  EXPECT_EQ(rules.basic_auth.size(), 2U);
  // A lone string is read as a list of one, so allow_cidr and the deny_cidr array both end up as
  // lists.
  EXPECT_EQ(rules.allow_cidr.size(), 1U);
  EXPECT_EQ(rules.deny_cidr.size(), 1U);
  EXPECT_EQ(rules.max_conns_per_ip, 4U);
  EXPECT_EQ(rules.rate_limit, (RateLimit{5, 1}));
  EXPECT_TRUE(config->ignored.empty());
  auto origins = project_origins(*config);
  ASSERT_TRUE(origins);
  EXPECT_EQ(origins->size(), 1U);  // a plain host:port, kept for its rules
  EXPECT_EQ(access_summary(rules),
            "mật khẩu (2 người dùng), chỉ cho phép 1 dải IP, chặn 1 dải IP, tối đa 4 kết nối/IP, 5/s mỗi IP");

  // A UDP entry takes the address rules alone.
  auto udp = parse_project_config(
      "[[tunnels]]\nprotocol = \"udp\"\nlocal_port = 53\nallow_cidr = \"127.0.0.0/8\"\ndeny_cidr = \"127.0.0.2\"\n");
  ASSERT_TRUE(udp) << udp.error().message();
  auto udp_origins = project_origins(*udp);
  ASSERT_TRUE(udp_origins) << udp_origins.error().message();
  EXPECT_EQ(udp->tunnels[0].origin.access.deny_cidr.size(), 1U);
  // Beside a TCP tunnel of the same port without rules: two origins, not a clash.
  auto both = parse_project_config(
      "[[tunnels]]\nprotocol = \"tcp\"\nlocal_port = 53\n[[tunnels]]\nprotocol = \"udp\"\nlocal_port = 53\n"
      "deny_cidr = \"127.0.0.2\"\n[[tunnels]]\nprotocol = \"tcp\"\nlocal_port = 54\nproxy_protocol = \"v1\"\n");
  ASSERT_TRUE(both) << both.error().message();
  auto both_origins = project_origins(*both);
  ASSERT_TRUE(both_origins) << both_origins.error().message();
  // UDP origins have "udp " in front of their key, which keeps them apart from a TCP origin on the
  // same address and port.
  EXPECT_EQ(both_origins->count("udp 127.0.0.1:53"), 1U);
  EXPECT_EQ(both_origins->count("127.0.0.1:53"), 0U);  // plain
  EXPECT_EQ(both_origins->count("127.0.0.1:54"), 1U);
  const std::pair<const char*, const char*> refused[] = {
      {"protocol = \"tcp\"\nlocal_port = 22\nbasic_auth = \"a:b\"", "chỉ dùng cho tunnel HTTP"},
      {"protocol = \"tcp\"\nlocal_port = 22\nrate_limit = \"1/s\"", "chỉ dùng cho tunnel HTTP"},
      {"protocol = \"udp\"\nlocal_port = 53\nmax_conns_per_ip = 2",
       "--max-conns-per-ip chỉ dùng cho tunnel HTTP hoặc TCP"},
      {"protocol = \"udp\"\nlocal_port = 53\nbasic_auth = \"a:b\"", "chỉ dùng cho tunnel HTTP"},
      {"protocol = \"udp\"\nlocal_port = 53\nrate_limit = \"1/s\"", "chỉ dùng cho tunnel HTTP"},
      {"protocol = \"http\"\nlocal_port = 3000\nallow_cidr = \"10.0.0.1/8\"", "allow_cidr: dải địa chỉ"},
      {"protocol = \"http\"\nlocal_port = 3000\nmax_conns_per_ip = 0", "max_conns_per_ip: số kết nối"},
      {"protocol = \"http\"\nlocal_port = 3000\nmax_conns_per_ip = \"4\"", "expected an integer"},
      {"protocol = \"http\"\nlocal_port = 3000\nbasic_auth = \"nocolon\"", "basic_auth: --basic-auth"},
  };
  // A refusal can come from either step: bad values fail while parsing, values that do not suit
  // the protocol fail in project_origins. checked holds whichever error came first, so one table
  // serves both.
  for (const auto& [entry, message] : refused) {
    auto parsed = parse_project_config(std::string("[[tunnels]]\n") + entry + "\n");
    Status checked = parsed ? Status{} : Status(parsed.error());
    if (parsed) {
      auto origins_of = project_origins(*parsed);
      checked = origins_of ? Status{} : Status(origins_of.error());
    }
    ASSERT_FALSE(checked) << entry;
    EXPECT_NE(checked.error().message().find(message), std::string::npos) << checked.error().message();
  }
}

}  // namespace
}  // namespace orvantis::config
