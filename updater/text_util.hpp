#pragma once
// Text helpers of the updater's units beyond the shared ASCII ones.

#include <string>
#include <string_view>

#include "platform/text.hpp"

namespace orvantis::updater {

// Characters, not bytes: a UTF-8 continuation byte does not start one.
inline std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace orvantis::updater
