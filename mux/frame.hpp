#pragma once
// The Yamux wire header: 12 bytes, big-endian, version 0.

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace orvantis::mux {

inline constexpr std::size_t header_size = 12;
inline constexpr std::uint8_t protocol_version = 0;
inline constexpr std::uint32_t initial_window = 256 * 1024;

enum class FrameType : std::uint8_t { data = 0, window_update = 1, ping = 2, go_away = 3 };

namespace flag {
inline constexpr std::uint16_t syn = 1;
inline constexpr std::uint16_t ack = 2;
inline constexpr std::uint16_t fin = 4;
inline constexpr std::uint16_t rst = 8;
}  // namespace flag

enum class GoAwayCode : std::uint32_t { normal = 0, protocol_error = 1, internal_error = 2 };

struct Header {
  FrameType type = FrameType::data;
  std::uint16_t flags = 0;
  std::uint32_t stream_id = 0;
  std::uint32_t length = 0;  // payload size (data), delta (window), opaque (ping), code (go away)

  bool has(std::uint16_t f) const { return (flags & f) != 0; }
  bool operator==(const Header&) const = default;
};

using HeaderBytes = std::array<std::uint8_t, header_size>;

HeaderBytes encode_header(const Header& h);
void encode_header(const Header& h, std::uint8_t* out);

enum class HeaderError { bad_version, bad_type };

// Parses exactly header_size bytes; a wrong version or type is a protocol violation.
struct ParsedHeader {
  std::optional<Header> header;
  HeaderError error = HeaderError::bad_version;
};
ParsedHeader parse_header(std::span<const std::uint8_t, header_size> bytes);

}  // namespace orvantis::mux
