/*
 * Pins the exact text that goes into and comes out of the control records: error wording,
 * defaults, and the key order of request bodies. Decoding cases go through decode_error, which
 * folds success and failure into one string so that a table row can hold either; the other tests
 * call the decoder, the body writers or unwrap_data directly. The shared fragments are member
 * lists without braces, so a case can append members or nest the fragment before parsing. They are
 * constant and no test changes shared state, so tests may run in any order.
 */
#include <gtest/gtest.h>

#include <functional>

#include "control/json_read.hpp"
#include "control/records.hpp"

namespace orvantis::control {
namespace {

// "" when the text decodes into T, else the reader's message.
template <class T>
std::string decode_error(std::string_view text) {
  auto r = decode_record<T>(text);
  return r.ok() ? "" : r.error().message();
}

// One row of the decoding table. Each decode_error instantiation has the same signature, so
// std::function lets rows for different record types share one array.
struct DecodeCase {
  const char* what;
  std::function<std::string(std::string_view)> decode;
  std::string json;
  std::string error;  // "" means it decodes
};

// Just enough members for TunnelInfo to decode. An appended member brings its own leading comma,
// as in "{" + kTunnel + R"(,"auth_mode":null})".
const std::string kTunnel =
    R"("id":"t1","name":"web","protocol":"http","public_url":"https://a.example","local_target":"127.0.0.1:3000")";
// The two raw literals join into one string, so the comma ending the first is needed. Cases that
// append a second pangolin_site_id rely on the last duplicate winning: 7 is followed by "7", and
// the string is what gets reported.
const std::string kGrant =
    R"("endpoint":"https://p.example","wildcard_domain":"*.p.example","site_id":"s1","pangolin_site_id":7,)"
    R"("nice_id":"nice","newt_id":"nid","newt_secret":"sec")";
// Leaves out online, bytes_in and created_at, so the defaults test can see what absent nested
// members become.
const std::string kSite = R"("id":"s","name":"n","pangolin_site_id":1,"nice_id":"x","newt_id":"y")";

// Absence and null are different things here: an optional member accepts both, a member with a
// default accepts absence but rejects null, and a required one rejects both. Errors in nested
// values carry their path: a wrong type gives the full key, such as `site.online`, while a missing
// field names its container, such as `name` in `items[1]`, or no container at the top level.
TEST(Records, DecodingRulesPerMember) {
  // Each name is a pointer to one instantiation of decode_error, which keeps the rows short.
  const auto tunnel = decode_error<TunnelInfo>;
  const auto list = decode_error<TunnelListPayload>;
  const auto grant = decode_error<NewtGrant>;
  const auto status = decode_error<PangolinStatus>;
  const auto resource = decode_error<PrivateResourceInfo>;
  const auto start = decode_error<DeviceStartResponse>;
  const auto poll = decode_error<DevicePollResponse>;
  // Integer members judge the JSON number's type before its range: 80.0 and 8e1 are whole but
  // still floating point, and both print as `80.0` because the message shows the parsed value. For
  // ranges, 65535 passes as u16 and 70000 does not; 9223372036854775808 is 2^63, one above the i64
  // maximum, and 18446744073709551615 is 2^64 - 1, the u64 maximum.
  const DecodeCase cases[] = {
      {"required only", tunnel, "{" + kTunnel + "}", ""},
      {"unknown members ignored", tunnel, "{" + kTunnel + R"(,"extra":{"deep":[1]},"owner":null})", ""},
      {"optional null", tunnel, "{" + kTunnel + R"(,"subdomain":null,"public_port":null})", ""},
      {"default given null", tunnel, "{" + kTunnel + R"(,"auth_mode":null})",
       "invalid type: null, expected a string for key `auth_mode`"},
      {"required missing", tunnel, R"({"id":"t","name":"n","protocol":"http","local_target":"x"})",
       "missing field `public_url`"},
      {"required null", tunnel, R"({"id":null,"name":"n","protocol":"http","public_url":"u","local_target":"x"})",
       "invalid type: null, expected a string for key `id`"},
      {"u16 upper bound", tunnel, "{" + kTunnel + R"(,"public_port":65535})", ""},
      {"u16 too big", tunnel, "{" + kTunnel + R"(,"public_port":70000})",
       "invalid value: integer `70000`, expected u16 for key `public_port`"},
      {"u16 negative", tunnel, "{" + kTunnel + R"(,"public_port":-1})",
       "invalid value: integer `-1`, expected u16 for key `public_port`"},
      {"u16 fraction", tunnel, "{" + kTunnel + R"(,"public_port":80.0})",
       "invalid type: floating point `80.0`, expected u16 for key `public_port`"},
      {"u16 exponent", tunnel, "{" + kTunnel + R"(,"public_port":8e1})",
       "invalid type: floating point `80.0`, expected u16 for key `public_port`"},
      {"string given a number", tunnel, "{" + kTunnel + R"(,"subdomain":5})",
       "invalid type: integer `5`, expected a string for key `subdomain`"},
      {"not an object", tunnel, "[]", "invalid type: array, expected struct TunnelInfo"},
      {"items absent", list, "{}", ""},
      {"items null", list, R"({"items":null})", "invalid type: null, expected an array for key `items`"},
      {"bad item named by index", list, "{\"items\":[{" + kTunnel + "},{\"id\":\"x\"}]}",
       "missing field `name` in `items[1]`"},
      {"grant defaults", grant, "{" + kGrant + "}", ""},
      {"i64 given a string", grant, "{" + kGrant + R"(,"pangolin_site_id":"7"})",
       "invalid type: string, expected i64 for key `pangolin_site_id`"},
      {"i64 above range", grant, "{" + kGrant + R"(,"pangolin_site_id":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 for key `pangolin_site_id`"},
      {"i64 lowest", grant, "{" + kGrant + R"(,"pangolin_site_id":-9223372036854775808})", ""},
      {"u64 highest", grant, "{" + kGrant + R"(,"private_resources_count":18446744073709551615})", ""},
      {"u64 negative", grant, "{" + kGrant + R"(,"private_resources_count":-1})",
       "invalid value: integer `-1`, expected u64 for key `private_resources_count`"},
      {"nested summary", grant, "{" + kGrant + R"(,"tunnels":[{"id":"a"}]})", "missing field `name` in `tunnels[0]`"},
      {"status minimal", status, R"({"backend":"native","enabled":false})", ""},
      {"boolean given a string", status, R"({"backend":"native","enabled":"true"})",
       "invalid type: string, expected a boolean for key `enabled`"},
      {"site null", status, R"({"backend":"p","enabled":true,"site":null})", ""},
      {"site member missing", status, R"({"backend":"p","enabled":true,"site":{"id":"s"}})",
       "missing field `name` in `site`"},
      {"site default null", status, "{\"backend\":\"p\",\"enabled\":true,\"site\":{" + kSite + ",\"online\":null}}",
       "invalid type: null, expected a boolean for key `site.online`"},
      {"resource minimal", resource,
       R"({"id":"r","site_id":"s","name":"n","nice_id":"x","mode":"host","destination":"10.0.0.5"})", ""},
      {"start fraction", start, R"({"device_code":"d","user_code":"u","verification_url":"v","expires_in_secs":1.5})",
       "invalid type: floating point `1.5`, expected u64 for key `expires_in_secs`"},
      {"start missing code", start, R"({"user_code":"u","verification_url":"v","expires_in_secs":1})",
       "missing field `device_code`"},
      {"poll status only", poll, R"({"status":"pending"})", ""},
      {"poll token null", poll, R"({"status":"approved","token":null})", ""},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the label tells
  // which row it was.
  for (const auto& c : cases) EXPECT_EQ(c.decode(c.json), c.error) << c.what;
}

// Decoding without an error does not show what absent members hold, so this reads the values:
// empty strings, disengaged optionals, empty lists, zero and false.
TEST(Records, AbsentMembersTakeTheirDefaults) {
  auto tunnel = decode_record<TunnelInfo>("{" + kTunnel + "}");
  // The record is dereferenced below, so a failed decode has to end the test here.
  ASSERT_TRUE(tunnel.ok());
  EXPECT_EQ(tunnel->public_host, "");
  EXPECT_EQ(tunnel->auth_mode, "");
  EXPECT_EQ(tunnel->status, "");
  EXPECT_EQ(tunnel->backend, "");
  EXPECT_FALSE(tunnel->subdomain.has_value());
  EXPECT_FALSE(tunnel->public_port.has_value());

  auto grant = decode_record<NewtGrant>("{" + kGrant + "}");
  ASSERT_TRUE(grant.ok());
  EXPECT_TRUE(grant->tunnels.empty());
  EXPECT_EQ(grant->private_resources_count, 0u);
  // A member that was present, to show that the grant was filled from the text and not just left
  // at its defaults.
  EXPECT_EQ(grant->newt_secret, "sec");

  auto status = decode_record<PangolinStatus>(R"({"backend":"native","enabled":false})");
  ASSERT_TRUE(status.ok());
  // Compares the whole record, so a new member with an unexpected default would show up here too;
  // the four {} are the members absent from the text.
  EXPECT_EQ(*status, (PangolinStatus{"native", false, {}, {}, {}, {}}));

  auto site = decode_record<PangolinStatus>("{\"backend\":\"p\",\"enabled\":true,\"site\":{" + kSite + "}}");
  ASSERT_TRUE(site.ok());
  // Guards the nested dereferences: the outer result can be fine while the optional site is empty.
  ASSERT_TRUE(site->site.has_value());
  EXPECT_FALSE(site->site->online);
  EXPECT_EQ(site->site->bytes_in, 0);
  EXPECT_EQ(site->site->created_at, "");

  auto poll = decode_record<DevicePollResponse>(R"({"status":"pending"})");
  ASSERT_TRUE(poll.ok());
  EXPECT_FALSE(poll->token.has_value());
  EXPECT_FALSE(poll->email.has_value());
}

// Whitespace around the value is accepted, but a second value, a cut-off object, empty text and a
// byte that is not UTF-8 are all parse errors.
TEST(Records, TextMustBeExactlyOneJsonValue) {
  const struct {
    std::string text;
    bool ok;
  } cases[] = {
      {" \n{\"status\":\"x\"}\t ", true}, {"{\"status\":\"x\"} {}", false}, {"{\"status\":\"x\"", false}, {"", false},
      {"{\"status\":\"\xff\"}", false},  // not UTF-8
  };
  for (const auto& c : cases) {
    auto r = decode_record<DevicePollResponse>(c.text);
    EXPECT_EQ(r.ok(), c.ok) << c.text;
    if (!r.ok()) {
      EXPECT_NE(r.error().message().find("parse error"), std::string::npos) << r.error().message();
      // The JSON library starts its exception text with a bracketed identifier, which must be gone
      // from the message. rfind with position 0 looks for a match at the very start, so the result
      // is 0 exactly when the prefix is still there.
      EXPECT_NE(r.error().message().rfind("[json.exception", 0), 0u) << r.error().message();
    }
  }
}

// Unset members are written as null, not left out. An empty subdomain or secret counts as unset,
// and auth_mode follows the secret: "1234" gives "pin", while "" or no secret gives null. The last
// row checks that a quote and a newline in a name come out escaped.
TEST(Records, TunnelBodyHasEveryKey) {
  const struct {
    TunnelCreateRequest request;
    std::string body;
  } cases[] = {
      {{"web", "app", "127.0.0.1:3000", "1234"},
       R"({"name":"web","protocol":"http","subdomain":"app","local_target":"127.0.0.1:3000","auth_mode":"pin","auth_secret":"1234"})"},
      {{"web", std::nullopt, "127.0.0.1:3000", std::nullopt},
       R"({"name":"web","protocol":"http","subdomain":null,"local_target":"127.0.0.1:3000","auth_mode":null,"auth_secret":null})"},
      {{"web", "", "h:1", ""},
       R"({"name":"web","protocol":"http","subdomain":null,"local_target":"h:1","auth_mode":null,"auth_secret":null})"},
      {{"w\"eb\n", std::nullopt, "h:1", std::nullopt},
       R"({"name":"w\"eb\n","protocol":"http","subdomain":null,"local_target":"h:1","auth_mode":null,"auth_secret":null})"},
  };
  // Compares text rather than parsed JSON, so key order and spacing count as well.
  for (const auto& c : cases) EXPECT_EQ(tunnel_create_body(c.request), c.body);
}

// The three optional members become null when unset. Port lists travel as the text that was given:
// "22,80" stays one string and is not split into an array.
TEST(Records, PrivateResourceBodyHasEveryKey) {
  EXPECT_EQ(
      private_resource_body({"nas", "host", "192.168.1.10", std::nullopt, std::nullopt, std::nullopt}),
      R"({"name":"nas","mode":"host","destination":"192.168.1.10","alias":null,"tcp_ports":null,"udp_ports":null})");
  EXPECT_EQ(
      private_resource_body({"lan", "cidr", "10.0.0.0/24", "lan.internal", "22,80", "53"}),
      R"({"name":"lan","mode":"cidr","destination":"10.0.0.0/24","alias":"lan.internal","tcp_ports":"22,80","udp_ports":"53"})");
  // Invalid UTF-8 typed by a user must not abort the program.
  EXPECT_EQ(private_resource_body({"a\xff", "host", "h", std::nullopt, std::nullopt, std::nullopt}),
            "{\"name\":\"a\xEF\xBF\xBD\",\"mode\":\"host\",\"destination\":\"h\",\"alias\":null,\"tcp_ports\":null,"
            "\"udp_ports\":null}");
}

// An object with a "data" key yields that key's value, even when it is null. Anything else comes
// back unchanged, including an array and the plain string "data".
TEST(Records, UnwrapData) {
  using nlohmann::json;
  // Nested braces around a key and a value make a JSON object. The plain string uses parentheses
  // because json{"data"} would be a one-element array.
  const struct {
    json in, out;
  } cases[] = {
      {json{{"data", {{"email", "a@b"}}}}, json{{"email", "a@b"}}},
      {json{{"data", nullptr}}, json(nullptr)},
      {json{{"email", "a@b"}}, json{{"email", "a@b"}}},
      {json::array({1, 2}), json::array({1, 2})},
      {json("data"), json("data")},
  };
  for (const auto& c : cases) EXPECT_EQ(unwrap_data(c.in), c.out) << c.in.dump();
}

}  // namespace
}  // namespace orvantis::control
