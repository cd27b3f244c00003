#pragma once
// The header frame that opens every data stream from the Edge, and the
// datagram frames of a UDP relay stream.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "proto/codec.hpp"

namespace orvantis::proto {

// Raw bytes of one public connection follow, unframed.
struct TcpStream {
  std::string tunnel_id;
  std::string peer_ip;
  std::uint16_t peer_port = 0;
  bool operator==(const TcpStream&) const = default;
};

// UdpDatagram frames follow, in both directions.
struct UdpRelay {
  std::string tunnel_id;
  bool operator==(const UdpRelay&) const = default;
};

using StreamHeader = std::variant<TcpStream, UdpRelay>;

// The remote peer's address as the Edge saw it, unchecked.
struct UdpPeerAddress {
  std::string ip;
  std::uint16_t port = 0;
  bool operator==(const UdpPeerAddress&) const = default;
};

// `peer_addr` is an optional trailing field that only the Edge fills; a
// datagram without it has exactly the older bytes, and the client's replies
// never carry it.
struct UdpDatagram {
  std::uint32_t peer_id = 0;
  Bytes payload;
  std::optional<UdpPeerAddress> peer_addr;
  bool operator==(const UdpDatagram&) const = default;
};

CodecResult<Bytes> encode(const StreamHeader& header);
CodecResult<StreamHeader> decode_stream_header(ByteSpan payload);
CodecResult<Bytes> encode(const UdpDatagram& datagram);
CodecResult<UdpDatagram> decode_udp_datagram(ByteSpan payload);

std::string debug_string(const StreamHeader& header);
// The payload is shown by its size only.
std::string debug_string(const UdpDatagram& datagram);

template <>
struct RecordCodec<StreamHeader> {
  static CodecResult<StreamHeader> decode(ByteSpan payload) { return decode_stream_header(payload); }
};

template <>
struct RecordCodec<UdpDatagram> {
  static CodecResult<UdpDatagram> decode(ByteSpan payload) { return decode_udp_datagram(payload); }
};

}  // namespace orvantis::proto
