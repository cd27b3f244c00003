#pragma once
// Frames written and read as bytes, for the tests that feed the core directly.

#include <span>
#include <vector>

#include "mux/frame.hpp"

namespace orvantis::mux::test {

using Bytes = std::vector<std::uint8_t>;

// Appends a frame header and `payload` filler bytes.
inline void add(Bytes& out, const Header& h, std::size_t payload = 0) {
  auto b = encode_header(h);
  out.insert(out.end(), b.begin(), b.end());
  out.resize(out.size() + payload, 0x5a);
}

inline std::vector<Header> frames_in(const Bytes& bytes) {
  std::vector<Header> out;
  for (std::size_t off = 0; off + header_size <= bytes.size(); off += header_size) {
    auto h = *parse_header(std::span<const std::uint8_t, header_size>(bytes.data() + off, header_size)).header;
    out.push_back(h);
    if (h.type == FrameType::data) off += h.length;
  }
  return out;
}

}  // namespace orvantis::mux::test
