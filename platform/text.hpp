#pragma once
// Small ASCII text helpers shared by the parsers.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvantis::text {

// Removes surrounding ASCII white space (space, \t, \n, \v, \f, \r).
std::string_view trim_ascii(std::string_view s);
std::string ascii_lower(std::string_view s);
// A decimal u16: one optional leading "+", then digits only, at most 65535.
std::optional<std::uint16_t> parse_decimal_u16(std::string_view s);

// UTF-8 with every invalid byte replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace orvantis::text
