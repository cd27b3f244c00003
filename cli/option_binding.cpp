#include "cli/option_binding.hpp"

#include "platform/path_text.hpp"
#include "platform/text.hpp"

namespace orvantis::cli::detail {

std::optional<std::uint16_t> parse_u16(const std::string& value) { return text::parse_decimal_u16(value); }

const CLI::Validator kU16(
    [](std::string& value) -> std::string {
      if (parse_u16(value)) return {};
      return "'" + value + "' is not in 0..=65535";
    },
    "", "u16");

CLI::Option* bind_u16_default(CLI::App* app, const std::string& name, std::uint16_t& field, const std::string& lead) {
  const std::string fallback = std::to_string(field);
  return bind_value(app, name, field, as_u16, lead + fallback + ")")->default_str(fallback)->check(kU16);
}

std::string as_text(const std::string& value) { return value; }
std::uint16_t as_u16(const std::string& value) { return parse_u16(value).value_or(0); }
std::filesystem::path as_path(const std::string& value) { return platform::path_from_utf8(value); }

}  // namespace orvantis::cli::detail
