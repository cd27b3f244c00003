/*
 * Builds, purely in memory, the bytes that announce a visitor's address to an origin, as a text
 * line or a binary block. The entry function parses the visitor's address, settles the destination
 * and hands both to the builder for the version. Both builders need source and destination in one
 * family, so a mixed pair is written as IPv6. The functions share no state, and sending the result
 * is left to the caller.
 */
#include "net/proxy_protocol.hpp"

namespace orvantis::net {
namespace {

namespace ip = boost::asio::ip;

// The signature contains a NUL, so it must be copied with an explicit length; as a C string it
// would stop after 4 bytes.
constexpr char kSignature[] = "\r\n\r\n\0\r\nQUIT\n";  // 12 bytes without the final NUL

// Both addresses in one family: an IPv4 one beside an IPv6 one is mapped.
ip::address_v6 as_v6(const ip::address& a) {
  return a.is_v6() ? a.to_v6() : ip::make_address_v6(ip::v4_mapped, a.to_v4());
}

void put_u16(std::string& out, std::uint16_t v) {
  // High byte first, for the length field and the ports alike.
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xff));
}

template <class Bytes>
void put_bytes(std::string& out, const Bytes& bytes) {
  out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

std::string version_one(const ip::address& src, std::uint16_t sport, const ip::address& dst, std::uint16_t dport) {
  const bool v4 = src.is_v4() && dst.is_v4();
  const std::string s = v4 ? src.to_string() : as_v6(src).to_string();
  const std::string d = v4 ? dst.to_string() : as_v6(dst).to_string();
  return std::string("PROXY ") + (v4 ? "TCP4 " : "TCP6 ") + s + " " + d + " " + std::to_string(sport) + " " +
         std::to_string(dport) + "\r\n";
}

std::string version_two(const ip::address& src, std::uint16_t sport, const ip::address& dst, std::uint16_t dport) {
  const bool v4 = src.is_v4() && dst.is_v4();
  std::string out(kSignature, 12);
  out.push_back('\x21');                // version 2, PROXY
  out.push_back(v4 ? '\x11' : '\x21');  // TCP over IPv4 / IPv6
  // The length of what follows: two 4-byte addresses and two 2-byte ports make 12, two 16-byte
  // addresses and the ports make 36. It must agree with the branch below, or the origin would
  // misplace the start of the visitor's data.
  put_u16(out, v4 ? 12 : 36);
  if (v4) {
    put_bytes(out, src.to_v4().to_bytes());
    put_bytes(out, dst.to_v4().to_bytes());
  } else {
    put_bytes(out, as_v6(src).to_bytes());
    put_bytes(out, as_v6(dst).to_bytes());
  }
  put_u16(out, sport);
  put_u16(out, dport);
  return out;
}

}  // namespace

std::string proxy_protocol_header(ProxyProtocol version, const std::string& peer_ip, std::uint16_t peer_port,
                                  const std::optional<ip::tcp::endpoint>& destination) {
  if (version == ProxyProtocol::None) return {};
  boost::system::error_code ec;
  const ip::address src = ip::make_address(peer_ip, ec);
  if (ec) {
    if (version == ProxyProtocol::V1) return "PROXY UNKNOWN\r\n";
    std::string out(kSignature, 12);
    // The explicit count keeps the zero bytes, which would otherwise end the literal after the
    // first byte.
    out.append("\x20\x00\x00\x00", 4);  // version 2, LOCAL, no address
    return out;
  }
  const ip::address loopback =
      src.is_v4() ? ip::address(ip::address_v4::loopback()) : ip::address(ip::address_v6::loopback());
  const ip::address dst = destination ? destination->address() : loopback;
  const std::uint16_t dport = destination ? destination->port() : 0;
  return version == ProxyProtocol::V1 ? version_one(src, peer_port, dst, dport)
                                      : version_two(src, peer_port, dst, dport);
}

}  // namespace orvantis::net
