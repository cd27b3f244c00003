#pragma once
// Just enough UTF-8 for header parsing: validity, Unicode white space, and
// counting characters.

#include <string>
#include <string_view>
#include <vector>

namespace orvantis::client::utf8 {

bool valid(std::string_view text);
// Splits at runs of Unicode white space, ignoring leading and trailing runs.
std::vector<std::string_view> split_whitespace(std::string_view text);
std::string_view trim(std::string_view text);
// The first `count` characters (all of the text when shorter).
std::string_view take_chars(std::string_view text, std::size_t count);

}  // namespace orvantis::client::utf8
