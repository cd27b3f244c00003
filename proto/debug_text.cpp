/*
 * Quotes strings and joins named fields into the one-line record text used in logs.
 */
#include "proto/debug_text.hpp"

#include <cstdio>

namespace orvantis::proto::debug_text {

// Control characters are escaped so that one record stays on one log line.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
          char escaped[16];
          std::snprintf(escaped, sizeof escaped, "\\u{%x}", static_cast<unsigned>(c));
          out += escaped;
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

Record& Record::field(std::string_view name, const std::string& value) {
  out_ += fields_++ == 0 ? " { " : ", ";
  out_ += name;
  out_ += ": ";
  out_ += value;
  return *this;
}

}  // namespace orvantis::proto::debug_text
