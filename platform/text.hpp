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
bool equal_ignoring_case(std::string_view a, std::string_view b);  // ASCII letters only
// A decimal u16: one optional leading "+", then digits only, at most 65535.
std::optional<std::uint16_t> parse_decimal_u16(std::string_view s);

// Well-formed UTF-8: no overlong forms, surrogates or code points above U+10FFFF.
bool is_valid_utf8(std::string_view bytes);
// UTF-8 with every invalid byte replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace orvantis::text
