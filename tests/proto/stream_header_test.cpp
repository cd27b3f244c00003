/*
 * Pins the wire bytes of stream headers and UDP datagrams by running tables of records against
 * hand-written hex. Good rows are encoded and compared with the hex, then the same hex is decoded
 * and compared with the record, so both directions are tied to one layout and not just to each
 * other. Bad rows go through decoding alone and must give the stated CodecErrorKind. The last
 * tests cover frame size and debug text.
 */
#include "proto/stream_header.hpp"

#include <gtest/gtest.h>

#include "hex.hpp"

namespace orvantis::proto {
namespace {

using test::hex;

TEST(StreamHeaderBytes, MatchTheWireLayout) {
  struct Case {
    const char* name;
    StreamHeader header;
    const char* bytes;
  };
  const Case cases[] = {
      {"tcp", TcpStream{"t1", "1.2.3.4", 50000}, "00 02 74 31 07 31 2E 32 2E 33 2E 34 D0 86 03"},
      {"udp", UdpRelay{"t1"}, "01 02 74 31"},
      {"udp empty id", UdpRelay{""}, "01 00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(*encode(c.header), hex(c.bytes)) << c.name;
    auto decoded = decode_stream_header(hex(c.bytes));
    ASSERT_TRUE(decoded) << c.name;
    EXPECT_EQ(*decoded, c.header) << c.name;
  }
}

TEST(StreamHeaderBytes, MalformedHeadersGiveTheirKind) {
  struct Case {
    const char* name;
    const char* bytes;
    CodecErrorKind error;
  };
  // 80 80 04 comes to 4 * 16384 = 65536, one more than a 16-bit port holds; the two zero bytes
  // after the variant are empty strings.
  const Case cases[] = {
      {"variant 2", "02 02 74 31", CodecErrorKind::InvalidValue},
      {"empty", "", CodecErrorKind::UnexpectedEnd},
      {"peer_port missing", "00 02 74 31 01 31", CodecErrorKind::UnexpectedEnd},
      {"peer_port too wide", "00 00 00 80 80 04", CodecErrorKind::BadVarint},
      {"tunnel_id cut", "01 05 74", CodecErrorKind::UnexpectedEnd},
      {"tunnel_id not UTF-8", "01 01 80", CodecErrorKind::BadUtf8},
  };
  for (const auto& c : cases) {
    auto decoded = decode_stream_header(hex(c.bytes));
    ASSERT_FALSE(decoded) << c.name;
    EXPECT_EQ(decoded.error(), c.error) << c.name;
  }
}

TEST(UdpDatagramBytes, EncodeAndDecode) {
  struct Case {
    const char* name;
    UdpDatagram datagram;
    const char* bytes;
  };
  const Case cases[] = {
      {"empty payload", UdpDatagram{5, {}}, "05 00"},
      {"payload", UdpDatagram{300, hex("00 FF")}, "AC 02 02 00 FF"},
      {"largest peer id", UdpDatagram{0xFFFFFFFF, hex("01")}, "FF FF FF FF 0F 01 01"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(*encode(c.datagram), hex(c.bytes)) << c.name;
    auto decoded = decode_udp_datagram(hex(c.bytes));
    ASSERT_TRUE(decoded) << c.name;
    EXPECT_EQ(*decoded, c.datagram) << c.name;
  }
}

TEST(UdpDatagramBytes, MalformedDatagramsGiveTheirKind) {
  struct Case {
    const char* name;
    const char* bytes;
    CodecErrorKind error;
  };
  // A fifth varint byte of 0F fills bits 28 to 31; 10 sets bit 32, which the peer id cannot hold.
  const Case cases[] = {
      {"peer id above 32 bits", "FF FF FF FF 10 00", CodecErrorKind::BadVarint},
      {"payload cut", "01 03 AA BB", CodecErrorKind::UnexpectedEnd},
      {"no payload length", "01", CodecErrorKind::UnexpectedEnd},
  };
  for (const auto& c : cases) {
    auto decoded = decode_udp_datagram(hex(c.bytes));
    ASSERT_FALSE(decoded) << c.name;
    EXPECT_EQ(decoded.error(), c.error) << c.name;
  }
}

TEST(UdpDatagramBytes, LargestRelayedDatagramFitsAFrame) {
  // Five bytes of peer id, three of length and 65000 of payload make 65008, which must stay below
  // MAX_FRAME_LEN.
  auto bytes = encode(UdpDatagram{0xFFFFFFFF, Bytes(65000, 0xAB)});
  ASSERT_TRUE(bytes);
  EXPECT_LT(bytes->size(), MAX_FRAME_LEN);
  EXPECT_EQ(decode_udp_datagram(*bytes)->payload.size(), 65000u);
}

TEST(StreamRecordsDebug, ShowFieldsButNotPayloadBytes) {
  EXPECT_EQ(debug_string(StreamHeader{TcpStream{"t1", "1.2.3.4", 80}}),
            R"(TcpStream { tunnel_id: "t1", peer_ip: "1.2.3.4", peer_port: 80 })");
  EXPECT_EQ(debug_string(StreamHeader{UdpRelay{"t1"}}), R"(UdpRelay { tunnel_id: "t1" })");
  EXPECT_EQ(debug_string(UdpDatagram{7, hex("01 02 03")}), "UdpDatagram { peer_id: 7, payload: <3 bytes> }");
}

}  // namespace
}  // namespace orvantis::proto
