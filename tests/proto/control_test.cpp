/*
 * Holds control messages to their exact wire bytes, then checks malformed input, round trips and
 * the debug text. The expected bytes are built by hand from hex, lp and join, so a mistake made
 * alike in encoding and decoding still shows, which a round trip alone would miss. The sample
 * hellos serve several tests, so a change to one also means changing its expected bytes and, where
 * printed, its text.
 */
#include "proto/control.hpp"

#include <gtest/gtest.h>

#include "hex.hpp"

namespace orvantis::proto {
namespace {

using test::concat;
using test::hex;

// A short ASCII string as it appears on the wire: one length byte, then the text.
Bytes lp(std::string_view text) {
  // Holds only for texts up to 127 bytes. From 128 on, the length would need a second varint byte,
  // and this single byte would be read as the start of a longer number.
  Bytes out{static_cast<std::uint8_t>(text.size())};
  out.insert(out.end(), text.begin(), text.end());
  return out;
}

// Keeps the parts in order, so a table row reads from left to right like the payload itself.
Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out = concat(std::move(out), p);
  return out;
}

// The two requests complement each other: each optional field is set in one and absent in the
// other, so both forms reach the wire. The first has a name and a pin, the second an id and a
// port.
ClientHello sample_client_hello() {
  return ClientHello{"t",
                     "0.1.0",
                     "linux",
                     {TunnelRequest{{}, TunnelProtocol::Http, "localhost:3000", "app", {}, "1234"},
                      TunnelRequest{"tn1", TunnelProtocol::Udp, "127.0.0.1:27015", {}, 27015, {}}}};
}

// The speed limit of 1000000 is large enough to need a three-byte varint, C0 84 3D.
ServerHello sample_server_hello() {
  return ServerHello{
      "s1",
      "hcm1",
      {AssignedEndpoint{
          "tn1", TunnelProtocol::Http, "https://a.x", "a.x", {}, "localhost:3000", 1000000, true, "none"}},
      30};
}

// Each row is checked both ways, and decoding starts from the handwritten bytes rather than from
// what encode returned.
TEST(ControlMessageBytes, MatchTheWireLayout) {
  struct Case {
    const char* name;
    ControlMessage message;
    Bytes bytes;
  };
  // The first byte is the variant's index. In the second request, "00 01 87 D3 01 00" is no name,
  // a port that is present, 27015 as 87 D3 01, and no pin. In the policy row, "08 01 00 01" is
  // limit 8, suspended, no auth mode, and a reason that follows.
  const Case cases[] = {
      {"heartbeat", Heartbeat{1}, hex("01 01")},
      {"drain", DrainReconnect{30}, hex("07 1E")},
      {"tunnel close", TunnelClose{"tn1"}, join({hex("02"), lp("tn1")})},
      {"ack", HeartbeatAck{300}, hex("05 AC 02")},
      {"reject", ServerReject{RejectCode::QuotaExceeded, "hi"}, join({hex("04 02"), lp("hi")})},
      {"client hello", sample_client_hello(),
       join({hex("00"), lp("t"), lp("0.1.0"), lp("linux"), hex("02"), hex("00 00"), lp("localhost:3000"), hex("01"),
             lp("app"), hex("00 01"), lp("1234"), hex("01"), lp("tn1"), hex("02"), lp("127.0.0.1:27015"),
             hex("00 01 87 D3 01 00")})},
      {"server hello", sample_server_hello(),
       join({hex("03"), lp("s1"), lp("hcm1"), hex("01"), lp("tn1"), hex("00"), lp("https://a.x"), lp("a.x"), hex("00"),
             lp("localhost:3000"), hex("C0 84 3D 01"), lp("none"), hex("1E")})},
      {"policy", PolicyUpdate{"tn1", 8, true, {}, "quota"},
       join({hex("06"), lp("tn1"), hex("08 01 00 01"), lp("quota")})},
  };
  for (const auto& c : cases) {
    auto encoded = encode(c.message);
    ASSERT_TRUE(encoded) << c.name;
    EXPECT_EQ(*encoded, c.bytes) << c.name;
    auto decoded = decode_control_message(c.bytes);
    ASSERT_TRUE(decoded) << c.name;
    EXPECT_EQ(*decoded, c.message) << c.name;
  }
}

// The fields before the fault are valid, so decoding gets as far as the bad one. Index 8 is one
// past the last variant, and FF FF FF FF 0F is a well-formed number that names none, so both are
// InvalidValue; six bytes are too long for the index and give BadVarint. The interval 80 80 04 is
// 65536, one more than its field can hold.
TEST(ControlMessageBytes, MalformedPayloadsGiveTheirKind) {
  struct Case {
    const char* name;
    Bytes bytes;
    CodecErrorKind error;
  };
  const Case cases[] = {
      {"empty payload", {}, CodecErrorKind::UnexpectedEnd},
      {"variant 8", hex("08"), CodecErrorKind::InvalidValue},
      {"huge variant", hex("FF FF FF FF 0F"), CodecErrorKind::InvalidValue},
      {"variant index too long", hex("80 80 80 80 80 00"), CodecErrorKind::BadVarint},
      {"reject code 9", join({hex("04 09"), lp("x")}), CodecErrorKind::InvalidValue},
      {"suspended byte 2", join({hex("06"), lp("tn1"), hex("00 02 00 00")}), CodecErrorKind::BadBool},
      {"heartbeat interval 65536", join({hex("03"), lp("s"), lp("e"), hex("00 80 80 04")}), CodecErrorKind::BadVarint},
      {"protocol 3 in a request",
       join({hex("00"), lp("t"), lp("v"), lp("o"), hex("01 00 03"), lp("h:1"), hex("00 00 00")}),
       CodecErrorKind::InvalidValue},
      {"option tag 2", join({hex("06"), lp("tn1"), hex("00 00 02")}), CodecErrorKind::BadOptionTag},
      {"bad UTF-8 message", hex("04 00 01 FF"), CodecErrorKind::BadUtf8},
      {"endpoint count without endpoints", join({hex("03"), lp("s"), lp("e"), hex("05")}),
       CodecErrorKind::UnexpectedEnd},
  };
  for (const auto& c : cases) {
    auto decoded = decode_control_message(c.bytes);
    ASSERT_FALSE(decoded) << c.name;
    EXPECT_EQ(decoded.error(), c.error) << c.name;
  }
}

// FF FF 03 is 65535, the largest interval that decodes; the table above refuses the next one. A
// count of 00 gives an empty endpoint list.
TEST(ControlMessageBytes, EdgeValuesDecode) {
  auto hello = decode_control_message(join({hex("03"), lp("s"), lp("e"), hex("00 FF FF 03")}));
  ASSERT_TRUE(hello);
  const auto& server_hello = std::get<ServerHello>(*hello);
  EXPECT_TRUE(server_hello.endpoints.empty());
  EXPECT_EQ(server_hello.heartbeat_interval_secs, 65535);

  // Bytes after the record inside the same payload are ignored.
  auto padded = decode_control_message(hex("01 01 FF FF"));
  ASSERT_TRUE(padded);
  EXPECT_EQ(*padded, ControlMessage{Heartbeat{1}});
}

// One message per variant, in the order of the wire index from 0 to 7. Several values sit at an
// edge: the largest and smallest numbers, an empty message, a non-ASCII id. A new variant has to
// be added here by hand to be covered.
std::vector<ControlMessage> every_variant() {
  return {sample_client_hello(),
          Heartbeat{std::numeric_limits<std::uint64_t>::max()},
          TunnelClose{"tn-é"},
          sample_server_hello(),
          ServerReject{RejectCode::InternalError, ""},
          HeartbeatAck{0},
          PolicyUpdate{"tn1", 125000, false, "pin", {}},
          DrainReconnect{65535}};
}

TEST(ControlMessageBytes, EveryVariantRoundTripsAndEveryCutFails) {
  for (const auto& message : every_variant()) {
    auto bytes = encode(message);
    ASSERT_TRUE(bytes) << variant_name(message);
    auto back = decode_control_message(*bytes);
    ASSERT_TRUE(back) << variant_name(message);
    EXPECT_EQ(*back, message);
    // Tries each length from 0 to one byte short. Even a cut inside the "é" of "tn-é" must give
    // UnexpectedEnd and not BadUtf8, since the string's length is no longer met.
    for (std::size_t cut = 0; cut < bytes->size(); ++cut) {
      auto partial = decode_control_message(ByteSpan(bytes->data(), cut));
      ASSERT_FALSE(partial) << variant_name(message) << " cut at " << cut;
      EXPECT_EQ(partial.error(), CodecErrorKind::UnexpectedEnd);
    }
  }
}

// The same fault has two kinds: EncoderFailure when writing, BadUtf8 when reading.
TEST(ControlMessageBytes, NonUtf8FieldFailsToEncode) {
  auto encoded = encode(TunnelClose{std::string("\xFF")});
  ASSERT_FALSE(encoded);
  EXPECT_EQ(encoded.error(), CodecErrorKind::EncoderFailure);
}

// A name's position in the array is its wire index, so moving or inserting a code changes the
// protocol and fails here.
TEST(RejectCodes, WireIndexAndNameAgree) {
  const char* names[] = {"Unauthorized",     "PlanLimitExceeded",  "QuotaExceeded",
                         "RegionNotAllowed", "ProtocolNotAllowed", "SubdomainUnavailable",
                         "PortUnavailable",  "Suspended",          "InternalError"};
  for (std::uint8_t index = 0; index < 9; ++index) {
    auto decoded = decode_control_message(join({hex("04"), Bytes{index}, lp("m")}));
    ASSERT_TRUE(decoded) << int(index);
    EXPECT_EQ(to_string(std::get<ServerReject>(*decoded).code), names[index]);
  }
}

// Absent optionals print as None and present ones as Some(...). Quotes and newlines in strings are
// escaped, while non-ASCII letters stay as they are. The expected texts are raw literals, so \n
// there is a backslash and an n.
TEST(ControlMessageDebug, ShowsVariantAndFields) {
  EXPECT_EQ(debug_string(ServerReject{RejectCode::QuotaExceeded, "hết \"hạn\"\n"}),
            R"(ServerReject { code: QuotaExceeded, message: "hết \"hạn\"\n" })");
  EXPECT_EQ(debug_string(PolicyUpdate{"tn1", 8, true, {}, "quota"}),
            R"(PolicyUpdate { tunnel_id: "tn1", speed_limit_bps: 8, suspended: true, )"
            R"(auth_mode: None, reason: Some("quota") })");
  EXPECT_EQ(debug_string(DrainReconnect{30}), "DrainReconnect { retry_after_secs: 30 }");
  EXPECT_EQ(debug_string(sample_server_hello()),
            R"(ServerHello { session_id: "s1", edge_code: "hcm1", endpoints: [AssignedEndpoint { )"
            R"(tunnel_id: "tn1", protocol: Http, public_url: "https://a.x", public_host: "a.x", )"
            R"(public_port: None, local_target: "localhost:3000", speed_limit_bps: 1000000, )"
            R"(is_free_tier: true, auth_mode: "none" }], heartbeat_interval_secs: 30 })");
}

TEST(ControlMessageDebug, HidesTokenAndPins) {
  ClientHello hello = sample_client_hello();
  // The sample's token "t" would be found in almost any text, including the field name itself, so
  // the search needs a distinctive one.
  hello.token = "tok_secret";
  std::string text = debug_string(hello);
  EXPECT_EQ(text.find("tok_secret"), std::string::npos);
  EXPECT_EQ(text.find("1234"), std::string::npos);
  EXPECT_NE(text.find("token: <redacted>"), std::string::npos);
  // The pin's value is hidden, but whether one was set still shows.
  EXPECT_NE(text.find("pin: Some(<redacted>)"), std::string::npos);
  EXPECT_NE(text.find("local_target: \"localhost:3000\""), std::string::npos);
}

}  // namespace
}  // namespace orvantis::proto
