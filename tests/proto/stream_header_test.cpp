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
      {"empty payload", UdpDatagram{5, {}, std::nullopt}, "05 00"},
      {"payload", UdpDatagram{300, hex("00 FF"), std::nullopt}, "AC 02 02 00 FF"},
      {"largest peer id", UdpDatagram{0xFFFFFFFF, hex("01"), std::nullopt}, "FF FF FF FF 0F 01 01"},
      {"peer address", UdpDatagram{5, hex("AA"), UdpPeerAddress{"1.2.3.4", 300}},
       "05 01 AA 01 07 31 2E 32 2E 33 2E 34 AC 02"},
      {"ipv6 peer address", UdpDatagram{5, {}, UdpPeerAddress{"::1", 53}}, "05 00 01 03 3A 3A 31 35"},
      // Not an address: carried as sent, judged by the client as no known address.
      {"peer address not an ip", UdpDatagram{5, {}, UdpPeerAddress{"a, b", 0}}, "05 00 01 04 61 2C 20 62 00"},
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

TEST(UdpDatagramBytes, AnAbsentAddressTagReadsAsTheOlderBytes) {
  auto decoded = decode_udp_datagram(hex("05 01 AA 00"));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, (UdpDatagram{5, hex("AA"), std::nullopt}));
  EXPECT_EQ(*encode(*decoded), hex("05 01 AA"));
}

// Extra bytes after a record are dropped: those that are not a whole address
// leave the datagram without one, and bytes after an address are dropped too.
TEST(UdpDatagramBytes, BytesAfterThePayloadThatAreNoAddressAreDropped) {
  struct Case {
    const char* name;
    const char* bytes;
    std::optional<UdpPeerAddress> address;
  };
  const Case cases[] = {
      {"bad peer address tag", "05 00 02", std::nullopt},
      {"peer address cut", "05 00 01 07 31 2E", std::nullopt},
      {"peer address port missing", "05 00 01 01 31", std::nullopt},
      {"peer address port above 16 bits", "05 00 01 01 31 80 80 04", std::nullopt},
      {"peer address not UTF-8", "05 00 01 01 80 00", std::nullopt},
      {"peer address length past the frame", "05 00 01 FF FF 03", std::nullopt},
      {"bytes after an absent peer address", "05 00 00 00", std::nullopt},
      {"bytes after the peer address", "05 00 01 01 31 00 00", UdpPeerAddress{"1", 0}},
  };
  for (const auto& c : cases) {
    auto decoded = decode_udp_datagram(hex(c.bytes));
    ASSERT_TRUE(decoded) << c.name;
    EXPECT_EQ(*decoded, (UdpDatagram{5, {}, c.address})) << c.name;
  }
}

TEST(UdpDatagramBytes, LargestRelayedDatagramFitsAFrame) {
  auto bytes = encode(UdpDatagram{0xFFFFFFFF, Bytes(65000, 0xAB), std::nullopt});
  ASSERT_TRUE(bytes);
  EXPECT_LT(bytes->size(), MAX_FRAME_LEN);
  EXPECT_EQ(decode_udp_datagram(*bytes)->payload.size(), 65000u);
}

TEST(StreamRecordsDebug, ShowFieldsButNotPayloadBytes) {
  EXPECT_EQ(debug_string(StreamHeader{TcpStream{"t1", "1.2.3.4", 80}}),
            R"(TcpStream { tunnel_id: "t1", peer_ip: "1.2.3.4", peer_port: 80 })");
  EXPECT_EQ(debug_string(StreamHeader{UdpRelay{"t1"}}), R"(UdpRelay { tunnel_id: "t1" })");
  EXPECT_EQ(debug_string(UdpDatagram{7, hex("01 02 03"), std::nullopt}),
            "UdpDatagram { peer_id: 7, payload: <3 bytes> }");
  EXPECT_EQ(debug_string(UdpDatagram{7, {}, UdpPeerAddress{"127.0.0.2", 9}}),
            R"(UdpDatagram { peer_id: 7, payload: <0 bytes>, peer_addr: "127.0.0.2:9" })");
}

}  // namespace
}  // namespace orvantis::proto
