/*
 * Splits text on whitespace and reads each token as one base-16 byte, so empty text gives empty
 * Bytes; concat joins two byte strings into a new one.
 */
#pragma once
// Byte strings written as hex in tests: "07 1E".

#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>

#include "proto/codec.hpp"

namespace orvantis::proto::test {

inline Bytes hex(std::string_view text) {
  Bytes out;
  std::istringstream in{std::string(text)};
  std::string pair;
  while (in >> pair) out.push_back(static_cast<std::uint8_t>(std::stoul(pair, nullptr, 16)));
  return out;
}

inline Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace orvantis::proto::test
