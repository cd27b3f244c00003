#pragma once
// Small ASCII text helpers shared by the parsers.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace orvantis::text {

// Removes surrounding ASCII white space (space, \t, \n, \v, \f, \r).
std::string_view trim_ascii(std::string_view s);
// Removes surrounding Unicode white space (the ASCII set, U+0085, U+00A0,
// U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000): what
// "trimmed of white space" means for the values users and servers give.
std::string_view trim_space(std::string_view s);
// The length of the white-space character that `s` starts with, or 0.
std::size_t space_at_front(std::string_view s);
std::string ascii_lower(std::string_view s);
bool equal_ignoring_case(std::string_view a, std::string_view b);  // ASCII letters only
// A decimal u16: one optional leading "+", then digits only, at most 65535.
std::optional<std::uint16_t> parse_decimal_u16(std::string_view s);

// The value of a hexadecimal digit (either case), or -1.
int hex_value(char c);
// "%XX" escapes decoded; nothing when an escape is cut short or not hex.
std::optional<std::string> percent_decode(std::string_view text);

// Standard base64 (RFC 4648) with padding.
std::string base64_encode(std::string_view bytes);
// Strict: whole padded groups of the standard alphabet only, else nothing.
std::optional<std::string> base64_decode(std::string_view text);

// Well-formed UTF-8: no overlong forms, surrogates or code points above U+10FFFF.
bool is_valid_utf8(std::string_view bytes);
// The length of the well-formed character at byte `i` of `s`, or 0.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i);
// UTF-8 with every invalid byte replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// A text split at its last colon: what comes before, and what comes after
// (none when there is no colon). The one place that splits "host:port".
struct ColonSplit {
  std::string_view before;
  std::optional<std::string_view> after;
};
ColonSplit split_at_last_colon(std::string_view text);

// "host:port" split at the last colon; "[v6]:port" loses its brackets. No
// colon: the whole text is the host and the port is empty.
std::pair<std::string, std::string> split_host_port(std::string_view target);

// A text from outside (a server, a child process) made safe for a terminal or a
// log line: C0 controls other than tab, DEL, and C1 controls (U+0080..U+009F)
// become a visible "\x1b"-style escape, so the text cannot move the cursor,
// erase lines or start a terminal command. Everything else is kept as it is.
std::string printable(std::string_view text);

// & < > " and ' as entities: safe inside an HTML element or a quoted attribute.
std::string escape_html(std::string_view text);
// An IPv6 address in brackets, for "host:port" and URLs; any other host as it is.
std::string bracket_ipv6(std::string_view host);
// A text's bytes, without a copy.
inline std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// How deep a document from outside may nest (JSON or TOML); deeper ones are
// refused before parsing, whose recursion they could otherwise exhaust.
inline constexpr std::size_t kMaxNesting = 128;

// Deepest nesting of arrays and objects in a JSON text, counted up to `limit` + 1
// (strings are skipped; the text need not be valid JSON).
std::size_t json_depth(std::string_view text, std::size_t limit);

// "JSON nested deeper than 128 levels" for a text past kMaxNesting, else nothing:
// the check every reader of outside JSON makes before parsing.
std::optional<std::string> json_nesting_fault(std::string_view text);

}  // namespace orvantis::text
