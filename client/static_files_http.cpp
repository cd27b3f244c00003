// The HTTP pieces of a served folder that need no file: content types, dates,
// ranges, and the encodings of names in URLs and pages.
#include <array>
#include <charconv>
#include <cstdio>

#include "client/static_files.hpp"
#include "platform/text.hpp"

namespace orvantis::client {
namespace {

// Pure helpers for answering HTTP requests for files: they work on strings, numbers and times
// alone and keep no state, so calls may come in any order. Constant tables map extensions to
// content types and supply the day and month names, the months serving both the writing and the
// parsing of dates. Text that cannot be parsed gives an empty optional, or a default ByteRange for
// a range header, rather than an error. A range that parses but selects no byte is reported
// separately as Unsatisfiable.
struct TypeByExtension {
  std::string_view extension;
  std::string_view type;
};

// Extensions stand here in lower case and without the dot, because the lookup lowercases the
// file's extension before it compares.
constexpr std::array<TypeByExtension, 22> kTypes{{
    {"html", "text/html; charset=utf-8"},
    {"htm", "text/html; charset=utf-8"},
    {"css", "text/css; charset=utf-8"},
    {"js", "text/javascript; charset=utf-8"},
    {"mjs", "text/javascript; charset=utf-8"},
    {"json", "application/json; charset=utf-8"},
    {"map", "application/json; charset=utf-8"},
    {"svg", "image/svg+xml; charset=utf-8"},
    {"xml", "application/xml; charset=utf-8"},
    {"txt", "text/plain; charset=utf-8"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"ico", "image/x-icon"},
    {"wasm", "application/wasm"},
    {"pdf", "application/pdf"},
    {"mp4", "video/mp4"},
    {"webm", "video/webm"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
}};

// Sunday comes first to match weekday::c_encoding(), which counts from 0 for Sunday.
constexpr std::array<std::string_view, 7> kWeekdays{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Digits only (no sign, no space); nothing on overflow.
std::optional<std::uint64_t> parse_digits(std::string_view text) {
  std::uint64_t value = 0;
  const char* end = text.data() + text.size();
  if (text.empty()) return std::nullopt;
  const auto [stop, ec] = std::from_chars(text.data(), end, value);
  // from_chars stops at the first non-digit, so "12a" parses as 12 but leaves stop short of the
  // end and is refused.
  if (ec != std::errc{} || stop != end) return std::nullopt;
  return value;
}

std::optional<unsigned> month_number(std::string_view name) {
  for (unsigned i = 0; i < kMonths.size(); ++i)
    if (kMonths[i] == name) return i + 1;
  return std::nullopt;
}

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// The last bytes of a file: "-300" of 1000 bytes gives 700 to 999, and "-5000" is cut to the whole
// file, 0 to 999.
ByteRange suffix_range(std::string_view count_text, std::uint64_t size) {
  const auto count = parse_digits(count_text);
  if (!count) return {};
  // An empty file must leave here, since size - 1 below would wrap around.
  if (*count == 0 || size == 0) return {ByteRange::Unsatisfiable};
  return {ByteRange::Part, size - std::min(*count, size), size - 1};
}

}  // namespace

// Only the part after the last dot counts, in any letter case. The views returned point at string
// literals, so they outlive the call.
std::string_view content_type_for(std::string_view file_name) {
  const auto dot = file_name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  const std::string extension = text::ascii_lower(file_name.substr(dot + 1));
  for (const auto& entry : kTypes)
    if (entry.extension == extension) return entry.type;
  return "application/octet-stream";
}

std::string http_date(std::chrono::sys_seconds time) {
  using namespace std::chrono;
  // floor rounds down even before 1970, so the time of day is never negative: one second before
  // the epoch is 23:59:59 on 31 December 1969.
  const auto day = floor<days>(time);
  const year_month_day date{day};
  const hh_mm_ss clock{time - day};
  char out[40];
  // Passing data() to %s works because each name is a whole string literal, which ends in a null.
  std::snprintf(out, sizeof out, "%s, %02u %s %04d %02ld:%02ld:%02ld GMT", kWeekdays[weekday{day}.c_encoding()].data(),
                static_cast<unsigned>(date.day()), kMonths[static_cast<unsigned>(date.month()) - 1].data(),
                static_cast<int>(date.year()), static_cast<long>(clock.hours().count()),
                static_cast<long>(clock.minutes().count()), static_cast<long>(clock.seconds().count()));
  return out;
}

std::optional<std::chrono::sys_seconds> parse_http_date(std::string_view text) {
  using namespace std::chrono;
  // "Sun, 06 Nov 1994 08:49:37 GMT": every field at a fixed place.
  if (text.size() != 29 || text.substr(3, 2) != ", " || text[7] != ' ' || text[11] != ' ' || text[16] != ' ' ||
      text[19] != ':' || text[22] != ':' || text.substr(25) != " GMT")
    return std::nullopt;
  const auto d = parse_digits(text.substr(5, 2)), y = parse_digits(text.substr(12, 4));
  const auto h = parse_digits(text.substr(17, 2)), m = parse_digits(text.substr(20, 2));
  const auto s = parse_digits(text.substr(23, 2));
  const auto month = month_number(text.substr(8, 3));
  // Second 60 is let through for leap seconds; the sum below carries it into the next minute.
  if (!d || !y || !h || !m || !s || !month || *h > 23 || *m > 59 || *s > 60) return std::nullopt;
  const year_month_day date{year{static_cast<int>(*y)}, std::chrono::month{*month},
                            std::chrono::day{static_cast<unsigned>(*d)}};
  // Refuses days the month does not have, such as 30 Feb.
  if (!date.ok()) return std::nullopt;
  return sys_days{date} + hours{*h} + minutes{*m} + seconds{*s};
}

// Both ends of the result are inclusive: with 1000 bytes, "bytes=500-" gives 500 to 999. Malformed
// headers and lists of several ranges give the default ByteRange.
ByteRange choose_range(std::string_view header, std::uint64_t size) {
  header = text::trim_ascii(header);
  if (header.size() < 6 || !text::equal_ignoring_case(header.substr(0, 6), "bytes=")) return {};
  const std::string_view spec = text::trim_ascii(header.substr(6));
  const auto dash = spec.find('-');
  if (dash == std::string_view::npos || spec.find(',') != std::string_view::npos) return {};
  const std::string_view first_text = text::trim_ascii(spec.substr(0, dash));
  const std::string_view last_text = text::trim_ascii(spec.substr(dash + 1));
  if (first_text.empty()) return suffix_range(last_text, size);
  const auto first = parse_digits(first_text);
  // An open end becomes the largest number, which the min below cuts to the last byte.
  const auto last = last_text.empty() ? std::optional<std::uint64_t>(UINT64_MAX) : parse_digits(last_text);
  if (!first || !last || *last < *first) return {};
  // Also catches an empty file, so size - 1 cannot wrap below.
  if (*first >= size) return {ByteRange::Unsatisfiable};
  return {ByteRange::Part, *first, std::min(*last, size - 1)};
}

// Encodes byte by byte, a slash included: "a b/c" becomes "a%20b%2Fc".
std::string url_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    // Where char is signed, a byte above 127 would be negative and index outside kHex.
    const auto byte = static_cast<unsigned char>(c);
    if (unreserved(byte)) {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    }
  }
  return out;
}

std::string_view reason_phrase(std::uint16_t status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Content Too Large";
    case 416: return "Range Not Satisfiable";
    case 431: return "Request Header Fields Too Large";
    // A status without a case still gets a phrase for its status line.
    default: return "Error";
  }
}

}  // namespace orvantis::client
