/*
 * Tests how visitors are admitted or refused by a tunnel's access rules: address ranges,
 * passwords, request rates and connection slots. Rules are built by hand and given to an
 * AccessGate, which judges requests directly, through a stream's RequestCheck, or for UDP through
 * a UdpPeerJudge that remembers refused peers; a RouteTable decides which tunnel has which gate
 * and whether it survives a reload. Time comes from a ManualClock that moves only on `advance`, so
 * rate limits and warning intervals are exact. Further tests cover the HTTP answer to a refusal
 * and the removal of Authorization lines from a request head.
 */
#include <gtest/gtest.h>

#include <boost/beast/http/parser.hpp>

#include "platform/text.hpp"
#include "client/access.hpp"
#include "client/access_stream.hpp"
#include "client/route_table.hpp"
#include "client/udp_access.hpp"
#include "inspector/session_stats.hpp"
#include "tests/support/manual_clock.hpp"

namespace orvantis::client {
namespace {

config::AccessRules rules_of(std::vector<std::string> allow, std::vector<std::string> deny) {
  config::AccessRules rules;
  for (const auto& text : allow) rules.allow_cidr.push_back(*config::parse_cidr(text));
  for (const auto& text : deny) rules.deny_cidr.push_back(*config::parse_cidr(text));
  return rules;
}

struct AddressCase {
  const char* peer_ip;
  bool allowed;
};

TEST(AccessAddress, DenyWinsAndAnAllowListMeansOnlyThese) {
  // Each deny range lies inside an allow range, so the cases can tell which list wins:
  // 2001:db8:bad::1 matches both the /32 and the /48 and is refused. 2001:db9::1 differs within
  // the first 32 bits and so is on neither list.
  const auto rules = rules_of({"127.0.0.0/8", "2001:db8::/32"}, {"127.0.0.2/32", "2001:db8:bad::/48"});
  const AddressCase cases[] = {
      {"127.0.0.1", true},
      {"127.0.0.2", false},        // in both lists: deny wins
      {"::ffff:127.0.0.1", true},  // mapped IPv6 is judged as IPv4
      {"::ffff:127.0.0.2", false},
      {"10.0.0.1", false},  // not on the allow list
      {"2001:db8::1", true},
      {"2001:db8:bad::1", false},
      {"2001:db9::1", false},
      {"::127.0.0.1", false},  // IPv4-compatible is not IPv4
      {"unknown", false},      // not an address: refused while there are rules
      {"", false},
      {"127.0.0.1/8", false},
      {"127.0.0.1, 10.0.0.1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(address_allowed(rules, c.peer_ip), c.allowed) << c.peer_ip;
  EXPECT_TRUE(address_allowed(config::AccessRules{}, "unknown"));  // no rules: nothing judged
  // With no allow list, an address that matches no deny range is admitted.
  const auto deny_only = rules_of({}, {"10.0.0.0/8"});
  EXPECT_TRUE(address_allowed(deny_only, "192.0.2.1"));
  EXPECT_FALSE(address_allowed(deny_only, "10.1.2.3"));
  // A prefix of length 0 compares no bits, so these two ranges cover IPv4 and IPv6 between them.
  const auto everyone = rules_of({"0.0.0.0/0", "::/0"}, {});
  EXPECT_TRUE(address_allowed(everyone, "192.0.2.1"));
  EXPECT_TRUE(address_allowed(everyone, "2001:db8::1"));
}

TEST(AccessAuthorization, MalformedHeaders) {
  // The first two values are well formed: the scheme's case does not matter, and extra spaces
  // before and after the encoded part are tolerated.
  const std::pair<std::string, bool> cases[] = {
      {"Basic YWxpY2U6cHc=", true},
      {"basic   YWxpY2U6cHc=  ", true},
      {"Basic YWxpY2U=", false},     // no colon
      {"Basic YWxpY2U6cHc", false},  // bad base64 (no padding)
      {"Basic !!!!", false},
      {"Basic", false},
      {"Bearer YWxpY2U6cHc=", false},
      {"", false},
      {"Basic " + std::string(8192, 'A'), false},  // huge
  };
  // Only the first 40 characters are printed, which keeps the 8 KiB value out of a failure
  // message.
  for (const auto& [value, ok] : cases) EXPECT_EQ(parse_basic_header(value).has_value(), ok) << value.substr(0, 40);
  // The split is at the first colon, so a password may contain colons but a user name may not.
  const auto parsed = parse_basic_header("Basic YWxpY2U6cDpx");  // alice:p:q
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->user, "alice");
  EXPECT_EQ(parsed->password, "p:q");
}

// Builds an Authorization value from "user:password", as a browser would send it.
std::string basic(const std::string& user_password) { return "Basic " + text::base64_encode(user_password); }

TEST(AccessGateTest, PasswordsOfEveryUserAndHashesRemembered) {
  testing::ManualClock time;
  config::AccessRules rules;
  // alice's password is given as plain text, bob's as the output of `hash_password`, so both ways
  // of storing one are matched by the same gate.
  rules.basic_auth = {{"alice", "pw1", false},
                      *config::parse_basic_auth("bob:" + config::hash_password("pw2", "saltsalt", 1000))};
  auto gate = std::make_shared<AccessGate>(rules, time.clock());
  EXPECT_TRUE(gate->credentials_match(basic("alice:pw1")));
  EXPECT_TRUE(gate->credentials_match(basic("bob:pw2")));
  EXPECT_TRUE(gate->credentials_match(basic("bob:pw2")));  // the remembered digest
  // Both passwords exist, but each belongs to the other user. This comes after bob's digest has
  // been remembered, so the remembered entry must not let another pair through.
  EXPECT_FALSE(gate->credentials_match(basic("alice:pw2")));
  EXPECT_FALSE(gate->credentials_match(basic("bob:pw1")));
  EXPECT_FALSE(gate->credentials_match(basic("carol:pw1")));
  EXPECT_FALSE(gate->credentials_match("Basic YWxpY2U6cHcx="));  // bad base64
  // `judge_request` returns the refusal, and an empty result means admitted; hence EXPECT_FALSE
  // below stands for a request that passes. The nullopt argument is a request without an
  // Authorization header.
  const auto none = gate->judge_request("127.0.0.1", std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->reason, Refusal::Auth);
  EXPECT_FALSE(gate->judge_request("127.0.0.1", basic("alice:pw1")));
}

// A stream keeps the last value it accepted and compares the next requests
// with it first: that must admit that value only, never another of its length.
TEST(AccessGateTest, AStreamsAcceptedValueAdmitsOnlyItself) {
  testing::ManualClock time;
  config::AccessRules rules;
  rules.basic_auth = {{"alice", "pw12", false}, {"bob", "pw34", false}};
  // `check.notes` keeps a pointer to this header, so it has to outlive `check`.
  const proto::TcpStream header{"t1", "127.0.0.1", 5000};
  RequestCheck check;
  check.gate = std::make_shared<AccessGate>(rules, time.clock());
  check.notes.header = &header;
  // Judges one request against the shared `check`, whose `accepted` value carries over from call
  // to call. With `repeated`, the request says that it has the header but gives no single value,
  // which must be refused even though the value passed in is the right one.
  auto judged = [&](std::optional<std::string> value, bool repeated = false) {
    net::RequestFacts request;
    request.method = boost::beast::http::verb::get;
    request.method_text = "GET";
    request.target = "/";
    request.has_authorization = value.has_value();
    if (!repeated) request.authorization = value;
    return judge_now(check, request);
  };
  const std::string right = basic("alice:pw12");
  const Judgement first = judged(right);
  EXPECT_TRUE(first.settled && !first.refusal);
  EXPECT_EQ(check.accepted, right);
  struct Case {
    const char* name;
    std::optional<std::string> value;
    bool repeated = false;
  };
  // The first two have exactly the length of the accepted value, so comparing lengths is not
  // enough; the next two share its beginning, so comparing only the common part is not enough
  // either.
  const std::vector<Case> refused{
      {"the same length, another password", basic("alice:pw21")},
      {"the same length, another user", basic("alicf:pw12")},
      {"a prefix of it", right.substr(0, right.size() - 1)},
      {"it and more", right + "A"},
      {"none", std::nullopt},
      {"repeated", right, true},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    const Judgement j = judged(c.value, c.repeated);
    ASSERT_TRUE(j.settled);
    ASSERT_TRUE(j.refusal);
    EXPECT_TRUE(j.refusal->starts_with("HTTP/1.1 401 Unauthorized\r\n"));
    EXPECT_EQ(check.accepted, right);  // a refusal replaces nothing
  }
  EXPECT_FALSE(judged(basic("bob:pw34")).refusal);  // another right one: accepted in its place
  EXPECT_EQ(check.accepted, basic("bob:pw34"));
  // The first call finds bob's value stored and has to match alice against the rules again; the
  // second finds her own value stored. Both must admit her.
  EXPECT_TRUE(judged(right).settled && !judged(right).refusal);
}

TEST(AccessGateTest, TokenBucketPerAddress) {
  testing::ManualClock time;
  config::AccessRules rules;
  // Two requests per one second: the bucket starts with 2 tokens and regains one every 500 ms.
  rules.rate_limit = config::RateLimit{2, 1};
  auto gate = std::make_shared<AccessGate>(rules, time.clock());
  EXPECT_FALSE(gate->judge_request("127.0.0.1", std::nullopt));
  EXPECT_FALSE(gate->judge_request("::ffff:127.0.0.1", std::nullopt));  // the same visitor
  const auto third = gate->judge_request("127.0.0.1", std::nullopt);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->reason, Refusal::Rate);
  // The next token is 0.5 s away, and the wait is given in whole seconds, rounded up to 1.
  EXPECT_EQ(third->retry_after_secs, 1U);
  EXPECT_FALSE(gate->judge_request("127.0.0.2", std::nullopt));  // another address has its own bucket
  time.advance(std::chrono::milliseconds(500));
  // The refused third request cost no token: had it left the bucket at -1, the half second would
  // only bring it back to 0 and this one would be refused.
  EXPECT_FALSE(gate->judge_request("127.0.0.1", std::nullopt));  // one token back
  EXPECT_TRUE(gate->judge_request("127.0.0.1", std::nullopt));

  config::AccessRules per_minute;
  per_minute.rate_limit = config::RateLimit{1, 60};
  auto slow = std::make_shared<AccessGate>(per_minute, time.clock());
  EXPECT_FALSE(slow->judge_request("10.0.0.1", std::nullopt));
  time.advance(std::chrono::seconds(15));
  // One token takes 60 s to return and 15 s have passed, so 60 - 15 = 45 s remain.
  EXPECT_EQ(slow->judge_request("10.0.0.1", std::nullopt)->retry_after_secs, 45U);
}

TEST(AccessGateTest, SlotsPerAddressComeBack) {
  testing::ManualClock time;
  config::AccessRules rules;
  rules.max_conns_per_ip = 2;
  auto gate = std::make_shared<AccessGate>(rules, time.clock());
  // A slot is held for as long as its handle lives, so `a` and `b` must stay in scope for the
  // limit of 2 to be reached.
  auto a = gate->take_slot("127.0.0.1");
  auto b = gate->take_slot("127.0.0.1");
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(gate->take_slot("127.0.0.1"));
  EXPECT_FALSE(gate->take_slot("::ffff:127.0.0.1"));
  // Another address has its own count. This handle is a temporary, so its slot is given back at
  // the end of the statement.
  EXPECT_TRUE(gate->take_slot("127.0.0.2"));
  a.reset();
  // `b` still holds one slot; the one that `a` gave back makes room for this.
  EXPECT_TRUE(gate->take_slot("127.0.0.1"));
}

TEST(AccessGateTest, OneWarningPerRuleAMinute) {
  testing::ManualClock time;
  auto gate = std::make_shared<AccessGate>(config::AccessRules{}, time.clock());
  EXPECT_TRUE(gate->warning_due(Refusal::Auth));
  EXPECT_FALSE(gate->warning_due(Refusal::Auth));
  EXPECT_TRUE(gate->warning_due(Refusal::Rate));
  time.advance(std::chrono::seconds(59));
  // Asking without being due must not restart the minute: after this call at 59 s, the warning is
  // due again at 60 s, counted from the last one granted.
  EXPECT_FALSE(gate->warning_due(Refusal::Auth));
  time.advance(std::chrono::seconds(1));
  EXPECT_TRUE(gate->warning_due(Refusal::Auth));
}

TEST(AccessAnswers, StatusHeadersAndPage) {
  // The second argument says whether the request was a HEAD, whose answer must end after the
  // headers.
  const std::string unauthorized = refusal_answer({Refusal::Auth, 0}, false);
  EXPECT_TRUE(unauthorized.starts_with("HTTP/1.1 401 Unauthorized\r\n"));
  EXPECT_NE(unauthorized.find("\r\nWWW-Authenticate: Basic realm=\"Orvantis\""), std::string::npos);
  EXPECT_NE(unauthorized.find("<html lang=\"vi\">"), std::string::npos);
  const std::string limited = refusal_answer({Refusal::Rate, 7}, true);
  EXPECT_TRUE(limited.starts_with("HTTP/1.1 429 Too Many Requests\r\n"));
  EXPECT_NE(limited.find("\r\nRetry-After: 7\r\n"), std::string::npos);
  EXPECT_TRUE(limited.ends_with("\r\n\r\n"));  // HEAD: no page
  EXPECT_TRUE(refusal_answer({Refusal::Address, 0}, false).starts_with("HTTP/1.1 403 Forbidden\r\n"));
}

TEST(AccessAnswers, AuthorizationLinesCutFromTheRawHead) {
  // Each pair is a raw head and the head expected after the cut. An empty result means that
  // nothing was cut and the caller can send the raw bytes. A folded line goes together with its
  // continuation, and Proxy-Authorization stays because the whole field name is compared.
  const std::pair<std::string, std::string> cases[] = {
      {"GET / HTTP/1.1\r\nHost: a\r\nAuthorization: Basic x\r\nX: 1\r\n\r\n",
       "GET / HTTP/1.1\r\nHost: a\r\nX: 1\r\n\r\n"},
      {"GET / HTTP/1.1\r\nauthorization:Basic x\r\n\r\n", "GET / HTTP/1.1\r\n\r\n"},
      {"GET / HTTP/1.1\r\nAUTHORIZATION: a\r\n b\r\nX: 1\r\n\r\n", "GET / HTTP/1.1\r\nX: 1\r\n\r\n"},  // folded
      {"GET / HTTP/1.1\r\nProxy-Authorization: p\r\nAuthorization: a\r\n\r\n",
       "GET / HTTP/1.1\r\nProxy-Authorization: p\r\n\r\n"},
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", ""},  // none: the raw head goes as it is
  };
  for (const auto& [raw, expected] : cases) {
    // A parser takes one message only, so each case needs a new one.
    boost::beast::http::request_parser<boost::beast::http::empty_body> parser;
    boost::system::error_code ec;
    parser.put(boost::asio::buffer(raw), ec);
    ASSERT_FALSE(ec) << raw << ec.message();
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size());
    // The function gets both the raw bytes and the parsed fields of the same head, so the two must
    // come from one `raw`.
    EXPECT_EQ(without_authorization(bytes, parser.get()), expected) << raw;
  }
}

// A reload keeps a gate whose rules did not change (its slots, buckets and
// warnings go on) and replaces or drops one whose rules did.
// A TCP and a UDP tunnel of one local port (as DNS has) keep their own rules.
TEST(AccessRouteTable, TcpAndUdpOfOnePortHaveTheirOwnGates) {
  proto::AssignedEndpoint tcp, udp;
  tcp.tunnel_id = "tcp";
  udp.tunnel_id = "udp";
  tcp.protocol = proto::TunnelProtocol::Tcp;
  udp.protocol = proto::TunnelProtocol::Udp;
  tcp.local_target = udp.local_target = "127.0.0.1:53";
  config::Origin guarded;
  guarded.options.access = rules_of({}, {"127.0.0.2"});
  // The map is keyed by `origin_key` for UDP, so the TCP tunnel finds no rules although its local
  // target is the same.
  RouteTable routes({tcp, udp}, {{config::origin_key(proto::TunnelProtocol::Udp, udp.local_target), guarded}});
  EXPECT_FALSE(routes.gate("tcp"));
  ASSERT_TRUE(routes.gate("udp"));
  // The bare address is the TCP tunnel's key. The new map replaces the old one whole, so the UDP
  // gate goes away with its entry.
  routes.replace_origins({{tcp.local_target, guarded}});
  EXPECT_TRUE(routes.gate("tcp"));
  EXPECT_FALSE(routes.gate("udp"));
}

TEST(AccessRouteTable, AReloadKeepsTheGateOfUnchangedRules) {
  proto::AssignedEndpoint endpoint;
  endpoint.tunnel_id = "t1";
  endpoint.local_target = "127.0.0.1:3000";
  auto origins_with = [&](const config::AccessRules& rules) {
    config::Origin origin;
    origin.options.access = rules;
    return std::map<std::string, config::Origin>{{endpoint.local_target, origin}};
  };
  const config::AccessRules first = rules_of({"10.0.0.0/8"}, {});
  RouteTable routes({endpoint}, origins_with(first));
  const auto gate = routes.gate("t1");
  ASSERT_TRUE(gate);
  routes.replace_origins(origins_with(first));
  // The same gate object, not just an equal one: its slots and buckets live in it and would start
  // afresh in a new one.
  EXPECT_EQ(routes.gate("t1"), gate);
  routes.replace_origins(origins_with(rules_of({}, {"10.0.0.1"})));
  ASSERT_TRUE(routes.gate("t1"));
  EXPECT_NE(routes.gate("t1"), gate);
  EXPECT_FALSE(address_allowed(routes.gate("t1")->rules(), "10.0.0.1"));
  // An origin with empty rules gets no gate at all; the empty map below removes the origin too.
  routes.replace_origins(origins_with({}));
  EXPECT_FALSE(routes.gate("t1"));
  routes.replace_origins({});
  EXPECT_FALSE(routes.gate("t1"));
  EXPECT_FALSE(routes.origin("t1"));
}

}  // namespace
}  // namespace orvantis::client

namespace orvantis::client {
namespace {

// A UDP tunnel's peers, judged before a local socket is opened for them.
TEST(UdpPeerJudgeTest, PeersJudgedOnTheirNamedAddress) {
  testing::ManualClock time;
  const auto with = [&](std::vector<std::string> allow, std::vector<std::string> deny) {
    return std::make_shared<AccessGate>(rules_of(std::move(allow), std::move(deny)), time.clock());
  };
  const auto allow_list = with({"127.0.0.1/32"}, {});
  const auto deny_only = with({}, {"127.0.0.2/32"});
  using Address = std::optional<proto::UdpPeerAddress>;
  struct Case {
    const char* name;
    std::shared_ptr<AccessGate> gate;
    Address address;
    bool admitted;
  };
  // A missing address and an unreadable one differ. With only a deny list, a peer without an
  // address is admitted, but text that does not parse is refused under either list.
  const Case cases[] = {
      {"no rules", nullptr, proto::UdpPeerAddress{"127.0.0.2", 1}, true},
      {"on the allow list", allow_list, proto::UdpPeerAddress{"127.0.0.1", 1}, true},
      {"mapped form of an allowed address", allow_list, proto::UdpPeerAddress{"::ffff:127.0.0.1", 1}, true},
      {"off the allow list", allow_list, proto::UdpPeerAddress{"127.0.0.2", 1}, false},
      {"allow list, no address named", allow_list, std::nullopt, false},
      {"allow list, not an address", allow_list, proto::UdpPeerAddress{"127.0.0.1, 10.0.0.1", 1}, false},
      {"allow list, over-long text", allow_list, proto::UdpPeerAddress{std::string(100, '1'), 1}, false},
      {"denied", deny_only, proto::UdpPeerAddress{"127.0.0.2", 1}, false},
      {"denied in IPv6 form", deny_only, proto::UdpPeerAddress{"::ffff:127.0.0.2", 1}, false},
      {"not denied", deny_only, proto::UdpPeerAddress{"127.0.0.1", 1}, true},
      {"deny only, no address named", deny_only, std::nullopt, true},  // nothing to match
      {"deny only, not an address", deny_only, proto::UdpPeerAddress{"fe80::1%eth0", 1}, false},
  };
  std::uint32_t peer = 0;
  for (const auto& c : cases) {
    inspector::TunnelCounters counters;
    // A fresh judge and fresh counters for each case, so no refusal remembered from an earlier one
    // can affect the result.
    UdpPeerJudge judge("t1", time.clock(), &counters);
    EXPECT_EQ(judge.admit(c.gate, ++peer, c.address), c.admitted) << c.name;
    const auto refused = counters.refused[static_cast<std::size_t>(Refusal::Address)].load();
    EXPECT_EQ(refused, c.admitted ? 0U : 1U) << c.name;
  }
}

TEST(UdpPeerJudgeTest, ARefusedPeerStaysRefusedWithoutCountingAgain) {
  testing::ManualClock time;
  // The gate has only a deny list, so a peer without an address is normally admitted, as peer 8 is
  // below. Peer 7 can then be refused without one only because the judge remembers its id.
  const auto gate = std::make_shared<AccessGate>(rules_of({}, {"127.0.0.2/32"}), time.clock());
  inspector::TunnelCounters counters;
  UdpPeerJudge judge("t1", time.clock(), &counters);
  EXPECT_FALSE(judge.admit(gate, 7, proto::UdpPeerAddress{"127.0.0.2", 9}));
  // Later datagrams of the peer name no address (an Edge may fill only the first).
  EXPECT_FALSE(judge.admit(gate, 7, std::nullopt));
  EXPECT_TRUE(judge.admit(gate, 8, std::nullopt));
  EXPECT_EQ(counters.refused[static_cast<std::size_t>(Refusal::Address)].load(), 1U);

  // The oldest refused peer is forgotten once the bound is reached.
  for (std::uint32_t id = 100; id < 100 + UdpPeerJudge::kMaxRefused; ++id)
    EXPECT_FALSE(judge.admit(gate, id, proto::UdpPeerAddress{"127.0.0.2", 9}));
  // Peer 7 was the oldest entry, and the loop added kMaxRefused newer ones, which pushed it out.
  // Sent again without an address, it is judged like a new peer and admitted, while the last id of
  // the loop is still remembered.
  EXPECT_TRUE(judge.admit(gate, 7, std::nullopt));
  EXPECT_FALSE(judge.admit(gate, 100 + UdpPeerJudge::kMaxRefused - 1, std::nullopt));
}

}  // namespace
}  // namespace orvantis::client
