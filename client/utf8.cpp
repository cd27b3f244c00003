/*
 * Splits and cuts UTF-8 text by whole characters, on top of the platform's text functions. Results
 * are views into the caller's text, which must outlive them. A byte that starts no valid character
 * is passed over singly, so the loops always advance.
 */
#include "client/utf8.hpp"

#include "platform/text.hpp"

namespace orvantis::client::utf8 {

bool valid(std::string_view text) { return text::is_valid_utf8(text); }

std::vector<std::string_view> split_whitespace(std::string_view text) {
  std::vector<std::string_view> pieces;
  // npos while between pieces, so runs of space yield no empty piece: " a  b" gives "a" and "b".
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0; i < text.size();) {
    // A byte that starts no valid character counts as one that is not space.
    const std::size_t space = text::space_at_front(text.substr(i));
    if (space != 0) {
      if (start != std::string_view::npos) pieces.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
      i += space;
      continue;
    }
    if (start == std::string_view::npos) start = i;
    const std::size_t n = text::utf8_sequence_length(text, i);
    i += n == 0 ? 1 : n;
  }
  if (start != std::string_view::npos) pieces.push_back(text.substr(start));
  return pieces;
}

std::string_view trim(std::string_view text) { return text::trim_space(text); }

// Counts characters, not bytes: one character of "éa" is the two bytes of "é".
std::string_view take_chars(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t taken = 0; taken < count && i < text.size(); ++taken) {
    const std::size_t n = text::utf8_sequence_length(text, i);
    i += n == 0 ? 1 : n;
  }
  return text.substr(0, i);
}

}  // namespace orvantis::client::utf8
