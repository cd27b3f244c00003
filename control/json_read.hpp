#pragma once
// JSON reading shared by the records, the API client and the login. Internal to
// orv_control and its tests: keeps nlohmann/json out of widely included headers.

#include <nlohmann/json.hpp>

#include <string_view>

#include "platform/error.hpp"

namespace orvantis::control {

// One JSON value with optional surrounding white space; trailing content fails,
// and so does nesting deeper than text::kMaxNesting.
Result<nlohmann::json> parse_json(std::string_view text);

// Decodes a parsed value into a record of records.hpp.
template <class T>
Result<T> decode_json(const nlohmann::json& value);

// The "data" member when `value` is an object that has one, else `value` itself.
nlohmann::json unwrap_data(nlohmann::json value);

}  // namespace orvantis::control
