#pragma once
// The filters of "/api/requests" and its HAR export: `method=`, `status=`
// (a code, or a class such as "4xx"), `path=` (a substring) and `q=` (a
// substring of the method, path, host or status, in any letter case), all of
// them at once. Other parameters are ignored.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "inspector/store.hpp"
#include "platform/expected.hpp"

namespace orvantis::inspector {

struct RequestFilter {
  std::optional<std::string> method;  // compared in any letter case
  std::optional<std::uint16_t> status;
  std::optional<std::uint16_t> status_class;  // 1 to 5
  std::optional<std::string> path;
  std::optional<std::string> q;  // lower-case

  bool matches(const InspectorRecord& record) const;
  std::vector<StoredRecord> apply(std::vector<StoredRecord> records) const;
};

// The query of a request target (without the "?"); an error text in
// Vietnamese when a value cannot be read.
Expected<RequestFilter, std::string> parse_filter(std::string_view query);

}  // namespace orvantis::inspector
