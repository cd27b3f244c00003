// toml++ is compiled into this one file rather than used as a shared library,
// so the program carries only the parts it uses (see config/CMakeLists.txt).
#define TOML_IMPLEMENTATION
#include "config/toml_util.hpp"

#include "platform/atomic_file.hpp"
#include "platform/files.hpp"
#include "platform/text.hpp"

#include <cerrno>
#include <cstring>
#include <cstdio>
#include <optional>
#include <string_view>

namespace orvantis::config::detail {
namespace {

std::string type_name(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::table: return "table";
    case toml::node_type::array: return "array";
    case toml::node_type::string: return "string";
    case toml::node_type::integer: return "integer";
    case toml::node_type::floating_point: return "float";
    case toml::node_type::boolean: return "boolean";
    case toml::node_type::date: return "date";
    case toml::node_type::time: return "time";
    case toml::node_type::date_time: return "datetime";
    default: return "value";
  }
}

// Begins with a space so that callers can append it directly; a node without a source position
// adds nothing.
std::string where(const toml::node& node) {
  const auto& begin = node.source().begin;
  if (!begin) return "";
  return " at line " + std::to_string(begin.line) + ", column " + std::to_string(begin.column);
}

// Gives, for example, "invalid type: integer, expected a string" and then the key and the
// position, which is that of the value and not of the key.
Error invalid_type(const toml::node& node, std::string_view key, std::string_view expected) {
  return Error("invalid type: " + type_name(node) + ", expected " + std::string(expected) + " for key `" +
               std::string(key) + "`" + where(node));
}

// Nesting of a TOML text without parsing it (the parser recurses on every
// level): dotted keys and table headers count one level per part, on top of the
// current table, and inline arrays and tables one level each.
class NestingScan {
 public:
  explicit NestingScan(std::string_view text) : s_(text) {}

  // The line of the first place deeper than `limit`, if any.
  std::optional<std::size_t> too_deep(std::size_t limit) {
    limit_ = limit;
    while (i_ < s_.size() && !deep_) step();
    // The loop ends right after the step that set deep_, so line_ is still the line of that place.
    return deep_ ? std::optional<std::size_t>(line_) : std::nullopt;
  }

 private:
  // Handles one character, or a whole string or comment, whose brackets, dots and equals signs
  // must not count.
  void step() {
    const char c = s_[i_];
    if (c == '"' || c == '\'') return skip_string(c);
    if (c == '#') {
      while (i_ < s_.size() && s_[i_] != '\n') ++i_;
      return;
    }
    if (c == '\n') {
      ++line_;
      // Inside brackets a newline does not start a new statement, so the key state is kept there.
      if (brackets_ == 0) key_ = true, line_start_ = true, parts_ = 1;
    } else if (c == '=' && key_) {
      // Past the equals sign a dot belongs to a value, as in 1.5, and must not count as a key
      // part.
      key_ = false;
    } else if (c == '.' && key_) {
      // With the table [a.b] open, the key x.y reaches 2 + 0 + 2 = 4 levels.
      check(base() + brackets_ + ++parts_);
    } else if (c == '[' && line_start_ && brackets_ == 0) {
      header_ = true;  // the parts of this header make the new current table
      parts_ = 1;
      // Takes both brackets of an array-of-tables header together, so the second is not counted as
      // an inline array.
      if (i_ + 1 < s_.size() && s_[i_ + 1] == '[') ++i_;
    } else if (c == ']' && header_) {
      header_ = false;
      table_depth_ = parts_;
      key_ = true;
      if (i_ + 1 < s_.size() && s_[i_ + 1] == ']') ++i_;
    } else if (c == '[' || c == '{') {
      ++brackets_;
      // Under [a.b], x = [[1]] gives 2 + 1 + 1 = 4 at the first bracket and 2 + 1 + 2 = 5 at the
      // second.
      check(base() + parts_ + brackets_);
      key_ = c == '{', parts_ = 1;
    } else if ((c == ']' || c == '}') && brackets_ > 0) {
      --brackets_;
    } else if (c == ',' && brackets_ > 0) {
      // Starts the next key of an inline table; in an array, a float after it
      // counts one part, which matters only for documents near the limit.
      key_ = true, parts_ = 1;
    }
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') line_start_ = false;
    ++i_;
  }

  // A header names its table from the root, so the table open before it does not add to its depth.
  std::size_t base() const { return header_ ? 0 : table_depth_; }
  void check(std::size_t depth) { deep_ = deep_ || depth > limit_; }

  // Moves past a string, quotes included. A single-line one left open ends at the newline, which
  // stays for step to count.
  void skip_string(char quote) {
    const bool multi = s_.substr(i_, 3) == std::string(3, quote);
    i_ += multi ? 3 : 1;
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c == '\n' && !multi) return;
      if (c == '\n') ++line_;
      // Only double-quoted strings have escapes; skipping two characters keeps an escaped quote
      // from ending the string.
      if (quote == '"' && c == '\\') {
        i_ += 2;
        continue;
      }
      if (c == quote && (!multi || s_.substr(i_, 3) == std::string(3, quote))) {
        i_ += multi ? 3 : 1;
        return;
      }
      ++i_;
    }
  }

  std::string_view s_;
  std::size_t i_ = 0, line_ = 1, limit_ = 0;
  std::size_t brackets_ = 0, parts_ = 1, table_depth_ = 0;
  bool key_ = true, line_start_ = true, header_ = false, deep_ = false;
};

}  // namespace

Result<toml::table> parse_toml(const std::string& text) {
  // Runs before the parser, whose recursion on a very deep text could exhaust the stack.
  if (auto line = NestingScan(text).too_deep(text::kMaxNesting)) {
    return Error("TOML parse error at line " + std::to_string(*line) + ": nested deeper than " +
                 std::to_string(text::kMaxNesting) + " levels");
  }
  // toml++ reports syntax errors by throwing; they become an Error here, so callers handle one
  // kind of failure.
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    const auto& begin = e.source().begin;
    return Error("TOML parse error at line " + std::to_string(begin.line) + ", column " + std::to_string(begin.column) +
                 ": " + std::string(e.description()));
  }
}

Result<std::string> required_string(const toml::table& t, std::string_view key) {
  const toml::node* node = t.get(key);
  if (node == nullptr) return Error("missing field `" + std::string(key) + "`");
  if (auto value = node->value<std::string>(); value && node->is_string()) return *value;
  return invalid_type(*node, key, "a string");
}

// An absent key is a success holding an empty optional; only a present key of the wrong type is an
// error. optional_u16 and optional_bool keep the same rule.
Result<std::optional<std::string>> optional_string(const toml::table& t, std::string_view key) {
  const toml::node* node = t.get(key);
  if (node == nullptr) return std::optional<std::string>{};
  if (node->is_string()) return std::optional<std::string>(*node->value<std::string>());
  return invalid_type(*node, key, "a string");
}

Result<std::optional<std::uint16_t>> optional_u16(const toml::table& t, std::string_view key) {
  const toml::node* node = t.get(key);
  if (node == nullptr) return std::optional<std::uint16_t>{};
  if (!node->is_integer()) return invalid_type(*node, key, "u16");
  // Read at full width before the range check: cast straight to 16 bits, 70000 would pass as 4464.
  const std::int64_t v = *node->value<std::int64_t>();
  if (v < 0 || v > 65535)
    return Error("invalid value: integer `" + std::to_string(v) + "`, expected u16 for key `" + std::string(key) + "`" +
                 where(*node));
  return std::optional<std::uint16_t>(static_cast<std::uint16_t>(v));
}

Result<std::optional<bool>> optional_bool(const toml::table& t, std::string_view key) {
  const toml::node* node = t.get(key);
  if (node == nullptr) return std::optional<bool>{};
  if (node->is_boolean()) return std::optional<bool>(*node->value<bool>());
  return invalid_type(*node, key, "a boolean");
}

Result<std::vector<std::string>> string_list(const toml::table& t, std::string_view key) {
  const toml::node* node = t.get(key);
  if (node == nullptr) return std::vector<std::string>{};
  if (node->is_string()) return std::vector<std::string>{*node->value<std::string>()};
  const toml::array* list = node->as_array();
  if (list == nullptr) return invalid_type(*node, key, "a string or an array of strings");
  std::vector<std::string> items;
  for (const toml::node& item : *list) {
    if (!item.is_string()) return invalid_type(item, key, "a string");
    items.push_back(*item.value<std::string>());
  }
  return items;
}

Result<std::string> read_file(const std::filesystem::path& path) {
  std::FILE* f = platform::open_for_reading(path);
  if (f == nullptr) return platform::errno_error(errno);
  std::string text;
  char chunk[8192];
  for (;;) {
    const std::size_t n = std::fread(chunk, 1, sizeof chunk, f);
    text.append(chunk, n);
    // A short count means end of file or an error, told apart below. A file of exactly 8192 bytes
    // takes one more read, which returns 0.
    if (n < sizeof chunk) break;
  }
  // Taken before fclose, which may change errno.
  const int code = std::ferror(f) ? errno : 0;
  std::fclose(f);
  if (code != 0) return platform::errno_error(code);
  return text;
}

}  // namespace orvantis::config::detail
