// toml++ is compiled into this one file rather than used as a shared library,
// so the program carries only the parts it uses (see config/CMakeLists.txt).
#define TOML_IMPLEMENTATION
#include "config/toml_util.hpp"

#include "platform/atomic_file.hpp"
#include "platform/files.hpp"

#include <cerrno>
#include <cstring>
#include <cstdio>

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

std::string where(const toml::node& node) {
  const auto& begin = node.source().begin;
  if (!begin) return "";
  return " at line " + std::to_string(begin.line) + ", column " + std::to_string(begin.column);
}

Error invalid_type(const toml::node& node, std::string_view key, std::string_view expected) {
  return Error("invalid type: " + type_name(node) + ", expected " + std::string(expected) +
               " for key `" + std::string(key) + "`" + where(node));
}

}  // namespace

Result<toml::table> parse_toml(const std::string& text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    const auto& begin = e.source().begin;
    return Error("TOML parse error at line " + std::to_string(begin.line) + ", column " +
                 std::to_string(begin.column) + ": " + std::string(e.description()));
  }
}

Result<std::string> required_string(const toml::table& t, std::string_view key) {
  const toml::node* node = t.get(key);
  if (node == nullptr) return Error("missing field `" + std::string(key) + "`");
  if (auto value = node->value<std::string>(); value && node->is_string()) return *value;
  return invalid_type(*node, key, "a string");
}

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
  const std::int64_t v = *node->value<std::int64_t>();
  if (v < 0 || v > 65535)
    return Error("invalid value: integer `" + std::to_string(v) + "`, expected u16 for key `" +
                 std::string(key) + "`" + where(*node));
  return std::optional<std::uint16_t>(static_cast<std::uint16_t>(v));
}

Result<std::string> read_file(const std::filesystem::path& path) {
  std::FILE* f = platform::open_for_reading(path);
  if (f == nullptr) return platform::errno_error(errno);
  std::string text;
  char chunk[8192];
  for (;;) {
    const std::size_t n = std::fread(chunk, 1, sizeof chunk, f);
    text.append(chunk, n);
    if (n < sizeof chunk) break;
  }
  const int code = std::ferror(f) ? errno : 0;
  std::fclose(f);
  if (code != 0) return platform::errno_error(code);
  return text;
}

}  // namespace orvantis::config::detail
