/*
 * Builds error chains, outermost message first, and renders them either on one line or as the
 * final report of the process.
 */
#include "platform/error.hpp"

#include <cstdio>

#include "platform/text.hpp"

namespace orvantis {

Error Error::context(std::string message) const {
  std::vector<std::string> causes;
  causes.reserve(causes_.size() + 1);
  // Wrapping message "b" with causes {"c"} under "a" gives "a" with {"b", "c"}: the newest cause
  // stays in front.
  causes.push_back(message_);
  causes.insert(causes.end(), causes_.begin(), causes_.end());
  return Error(std::move(message), std::move(causes));
}

std::string Error::full_text() const {
  std::string text = message_;
  for (const auto& cause : causes_) {
    text += ": ";
    text += cause;
  }
  return text;
}

// Errors carry texts of servers; printed, each stays on its line and drives no terminal.
std::string format_final_error(const Error& error) {
  std::string out = "Error: " + text::printable(error.message()) + "\n";
  const auto& causes = error.causes();
  if (causes.empty()) return out;
  out += "\nCaused by:\n";
  // A lone cause is indented without a number; several are numbered from 0, right-aligned in five
  // columns.
  if (causes.size() == 1) {
    out += "    " + text::printable(causes.front()) + "\n";
    return out;
  }
  for (std::size_t i = 0; i < causes.size(); ++i) {
    char index[32];
    std::snprintf(index, sizeof index, "%5zu", i);
    out += index;
    out += ": " + text::printable(causes[i]) + "\n";
  }
  return out;
}

}  // namespace orvantis
