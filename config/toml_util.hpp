#pragma once
// Small helpers shared by the credentials and project readers.

#include <toml++/toml.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.hpp"

namespace orvantis::config::detail {

// Parses TOML text; a syntax error comes back with its line and column.
Result<toml::table> parse_toml(const std::string& text);

// Typed member access with the reader's messages ("missing field `x`", ...).
Result<std::string> required_string(const toml::table& t, std::string_view key);
Result<std::optional<std::string>> optional_string(const toml::table& t, std::string_view key);
Result<std::optional<std::uint16_t>> optional_u16(const toml::table& t, std::string_view key);
Result<std::optional<bool>> optional_bool(const toml::table& t, std::string_view key);
// A string or an array of strings; absent is empty.
Result<std::vector<std::string>> string_list(const toml::table& t, std::string_view key);

// Reads a whole file; the error carries the system's message.
Result<std::string> read_file(const std::filesystem::path& path);

}  // namespace orvantis::config::detail
