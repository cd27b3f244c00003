/*
 * Converts headers to and from their 12 wire bytes (version, type, two of flags, four of stream
 * id, four of length) by shifting, so the result does not depend on the host's byte order.
 */
#include "mux/frame.hpp"

namespace orvantis::mux {

namespace {

void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}

void put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

std::uint32_t get32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

}  // namespace

void encode_header(const Header& h, std::uint8_t* out) {
  out[0] = protocol_version;
  out[1] = static_cast<std::uint8_t>(h.type);
  put16(out + 2, h.flags);
  put32(out + 4, h.stream_id);
  put32(out + 8, h.length);
}

HeaderBytes encode_header(const Header& h) {
  HeaderBytes out{};
  encode_header(h, out.data());
  return out;
}

ParsedHeader parse_header(std::span<const std::uint8_t, header_size> b) {
  if (b[0] != protocol_version) return {std::nullopt, HeaderError::bad_version};
  // Types run from 0 without gaps, so this one bound makes the cast below valid.
  if (b[1] > static_cast<std::uint8_t>(FrameType::go_away)) return {std::nullopt, HeaderError::bad_type};
  Header h;
  h.type = static_cast<FrameType>(b[1]);
  h.flags = static_cast<std::uint16_t>((b[2] << 8) | b[3]);
  h.stream_id = get32(b.data() + 4);
  h.length = get32(b.data() + 8);
  // The error here is only a filler; it has meaning when the header is empty.
  return {h, HeaderError::bad_version};
}

}  // namespace orvantis::mux
