/*
 * Reads a few facts from the start of an HTTP message: the first two words of a request line and
 * its Host, or the status code of a response. Each function looks at one chunk alone and keeps
 * nothing between calls. Input without the expected shape gives nullopt.
 */
#include "client/http_capture.hpp"

#include <string_view>

#include "client/utf8.hpp"
#include "platform/text.hpp"

namespace orvantis::client {
namespace {

std::string_view as_text(std::span<const std::uint8_t> chunk) {
  return {reinterpret_cast<const char*>(chunk.data()), chunk.size()};
}

}  // namespace

std::optional<RequestHead> parse_request_head(std::span<const std::uint8_t> chunk) {
  const std::string_view text = as_text(chunk);
  // The whole chunk must be UTF-8 here, body bytes included, unlike in parse_status_line.
  if (!utf8::valid(text)) return std::nullopt;
  std::size_t line_end = text.find("\r\n");
  const auto first = utf8::split_whitespace(text.substr(0, line_end));
  if (first.size() < 2) return std::nullopt;
  RequestHead head{std::string(first[0]), std::string(first[1]), std::nullopt};
  while (line_end != std::string_view::npos) {
    const std::size_t start = line_end + 2;
    line_end = text.find("\r\n", start);
    // Without a further CRLF the line runs to the end of the chunk, so a header cut off there is
    // still read, perhaps with a partial value.
    const std::string_view line = text.substr(start, line_end == std::string_view::npos ? line_end : line_end - start);
    if (line.empty()) break;
    // The colon must directly follow the four letters, and the first match wins.
    if (line.find(':') == 4 && text::equal_ignoring_case(line.substr(0, 4), "host")) {
      head.host = std::string(utf8::trim(line.substr(5)));
      break;
    }
  }
  return head;
}

std::optional<std::uint16_t> parse_status_line(std::span<const std::uint8_t> chunk) {
  // Only the status line has to be text: the same chunk often carries the
  // start of a binary body (a large download read in one go).
  const std::string_view line = as_text(chunk).substr(0, as_text(chunk).find("\r\n"));
  if (!utf8::valid(line)) return std::nullopt;
  const auto pieces = utf8::split_whitespace(line);
  if (pieces.empty() || pieces[0].size() < 5 || pieces[0].substr(0, 5) != "HTTP/") return std::nullopt;
  if (pieces.size() < 2) return std::nullopt;
  // "HTTP/1.1 404 Not Found" gives 404; the words after it are ignored.
  return text::parse_decimal_u16(pieces[1]);
}

}  // namespace orvantis::client
