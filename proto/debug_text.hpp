#pragma once
// Helpers for the debug forms written into log lines:
// Name { field: value, ... }, strings quoted, Some(..) / None, [a, b].

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvantis::proto::debug_text {

std::string quoted(std::string_view text);

template <class T, class Show>
std::string option(const std::optional<T>& value, Show show) {
  return value ? "Some(" + show(*value) + ")" : "None";
}

template <class T, class Show>
std::string list(const std::vector<T>& items, Show show) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += show(items[i]);
  }
  return out + "]";
}

class Record {
 public:
  explicit Record(std::string_view name) : out_(name) {}
  Record& field(std::string_view name, const std::string& value);
  std::string finish() const { return fields_ == 0 ? out_ : out_ + " }"; }

 private:
  std::string out_;
  int fields_ = 0;
};

}  // namespace orvantis::proto::debug_text
