#include "proto/stream_header.hpp"

#include "proto/debug_text.hpp"

namespace orvantis::proto {
namespace {

StreamHeader read_header(Reader& r, std::uint32_t index) {
  // Index 0 is TcpStream and 1 is UdpRelay because encode writes header.index(); reordering the
  // StreamHeader alternatives would change the wire format.
  if (index == 0) {
    TcpStream h;
    h.tunnel_id = r.string();
    h.peer_ip = r.string();
    h.peer_port = r.u16();
    return h;
  }
  if (index == 1) return UdpRelay{r.string()};
  // An unknown index marks the reader as failed; the empty UdpRelay after it only satisfies the
  // return type.
  r.fail(CodecErrorKind::InvalidValue);
  return UdpRelay{};
}

}  // namespace

CodecResult<Bytes> encode(const StreamHeader& header) {
  Writer w;
  w.varint(header.index());
  if (const auto* tcp = std::get_if<TcpStream>(&header)) {
    w.string(tcp->tunnel_id);
    w.string(tcp->peer_ip);
    w.varint(tcp->peer_port);
  } else {
    w.string(std::get<UdpRelay>(header).tunnel_id);
  }
  return std::move(w).finish();
}

CodecResult<StreamHeader> decode_stream_header(ByteSpan payload) {
  Reader r(payload);
  std::uint32_t index = r.variant_index();
  // Stops before read_header, which would otherwise choose an alternative from an index that was
  // not read properly.
  if (!r.ok()) return *r.error();
  return r.result(read_header(r, index));
}

CodecResult<Bytes> encode(const UdpDatagram& datagram) {
  Writer w;
  w.varint(datagram.peer_id);
  w.bytes(datagram.payload);
  if (datagram.peer_addr) {
    w.optional(datagram.peer_addr, [&w](const UdpPeerAddress& a) {
      w.string(a.ip);
      w.varint(a.port);
    });
  }
  return std::move(w).finish();
}

CodecResult<UdpDatagram> decode_udp_datagram(ByteSpan payload) {
  Reader r(payload);
  UdpDatagram d;
  d.peer_id = r.u32();
  d.payload = r.bytes();
  // Bytes after the payload are dropped, as after any record: an Edge that
  // names the sender puts its address there first; anything else there (or
  // after it) leaves the datagram as it was, without an address.
  if (r.ok() && r.remaining() > 0) {
    Reader rest = r;
    auto address = rest.optional([&rest] {
      UdpPeerAddress a;
      a.ip = rest.string();
      a.port = rest.u16();
      return a;
    });
    if (rest.ok()) d.peer_addr = std::move(address);
  }
  return r.result(std::move(d));
}

std::string debug_string(const StreamHeader& header) {
  using debug_text::quoted;
  if (const auto* tcp = std::get_if<TcpStream>(&header)) {
    return debug_text::Record("TcpStream")
        .field("tunnel_id", quoted(tcp->tunnel_id))
        .field("peer_ip", quoted(tcp->peer_ip))
        .field("peer_port", std::to_string(tcp->peer_port))
        .finish();
  }
  return debug_text::Record("UdpRelay").field("tunnel_id", quoted(std::get<UdpRelay>(header).tunnel_id)).finish();
}

std::string debug_string(const UdpDatagram& datagram) {
  // Appended, not "<" + string: GCC 12 at -O3 reports a false -Wrestrict on that.
  auto record = debug_text::Record("UdpDatagram");
  record.field("peer_id", std::to_string(datagram.peer_id))
      .field("payload", std::string("<").append(std::to_string(datagram.payload.size())).append(" bytes>"));
  if (datagram.peer_addr)
    record.field("peer_addr",
                 debug_text::quoted(
                     std::string(datagram.peer_addr->ip).append(":").append(std::to_string(datagram.peer_addr->port))));
  return record.finish();
}

}  // namespace orvantis::proto
