#pragma once
// How an option's value reaches a command's record: straight, converted, or
// read by one of config's parsers whose error text is then the usage error.

#include <CLI/CLI.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvantis::cli::detail {

// u16 values are decimal only (no hex or octal forms), 0 to 65535.
std::optional<std::uint16_t> parse_u16(const std::string& value);
extern const CLI::Validator kU16;

std::string as_text(const std::string& value);
std::uint16_t as_u16(const std::string& value);  // checked by kU16 first
std::filesystem::path as_path(const std::string& value);

// An option whose value goes straight into a command's field, through `convert`.
template <class Field, class Convert>
CLI::Option* bind_value(CLI::App* app, const std::string& name, Field& field, Convert convert, std::string help = {}) {
  return app->add_option_function<std::string>(
      name, [&field, convert](const std::string& value) { field = convert(value); }, std::move(help));
}

// A number whose field already holds its default (the command record's
// starting value): shown as the option's default and closing its help, which
// `lead` leads up to ("… (mặc định " gives "… (mặc định 10)").
CLI::Option* bind_u16_default(CLI::App* app, const std::string& name, std::uint16_t& field, const std::string& lead);

// A check by one of config's parsers: its error text is the usage error.
// `choices` ("{v1,v2}") follows the value's name in the help.
template <class Parse>
CLI::Validator parsed_by(Parse parse, std::string choices = {}) {
  return CLI::Validator(
      [parse](std::string& value) -> std::string {
        auto result = parse(value);
        return result ? std::string() : result.error().message();
      },
      std::move(choices), "");
}

// An option read by one of config's parsers.
template <class Field, class Parse>
CLI::Option* bind_parsed(CLI::App* app, const std::string& name, Field& field, Parse parse, std::string help,
                         std::string choices = {}) {
  auto value = [parse](const std::string& text) { return *parse(text); };  // checked first
  return bind_value(app, name, field, value, std::move(help))->check(parsed_by(parse, std::move(choices)));
}

// A repeatable option, one value each time, read by one of config's parsers.
template <class Item, class Parse>
CLI::Option* bind_list(CLI::App* app, const std::string& name, std::vector<Item>& field, Parse parse,
                       std::string help) {
  auto values = [&field, parse](const std::vector<std::string>& texts) {
    for (const std::string& text : texts) field.push_back(*parse(text));  // checked first
  };
  return app->add_option_function<std::vector<std::string>>(name, values, std::move(help))
      ->expected(1)
      ->allow_extra_args(false)  // one value each time: the next word is the port or an option
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
      ->check(parsed_by(parse));
}

}  // namespace orvantis::cli::detail
