#include "inspector/filter.hpp"

#include <algorithm>

#include "platform/text.hpp"

namespace orvantis::inspector {
namespace {

// A form value: "+" is a space, then "%XX" escapes.
std::optional<std::string> form_decode(std::string_view value) {
  std::string plus(value);
  std::replace(plus.begin(), plus.end(), '+', ' ');
  return text::percent_decode(plus);
}

bool contains_lower(std::string_view haystack, std::string_view lower_needle) {
  return text::ascii_lower(haystack).find(lower_needle) != std::string::npos;
}

// "404" or "4xx" ("4XX" too).
bool set_status(RequestFilter& filter, std::string_view value) {
  if (value.size() == 3 && value[0] >= '1' && value[0] <= '5' && text::equal_ignoring_case(value.substr(1), "xx")) {
    filter.status_class = static_cast<std::uint16_t>(value[0] - '0');
    return true;
  }
  filter.status = text::parse_decimal_u16(value);
  return filter.status && value.find('+') == std::string_view::npos;
}

}  // namespace

Expected<RequestFilter, std::string> parse_filter(std::string_view query) {
  RequestFilter filter;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const auto eq = pair.find('=');
    const std::string_view name = pair.substr(0, eq);
    const auto value = form_decode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    const bool known = name == "method" || name == "status" || name == "path" || name == "q";
    if (!known) continue;
    if (!value) return std::string("Giá trị của ") + std::string(name) + " có mã %XX không hợp lệ";
    // An empty value filters nothing, as an empty search box does.
    if (value->empty()) continue;
    if (name == "method") filter.method = *value;
    if (name == "path") filter.path = *value;
    if (name == "q") filter.q = text::ascii_lower(*value);
    if (name == "status" && !set_status(filter, *value)) {
      std::string why = "status phải là một mã (như 404) hoặc một nhóm (như 4xx), không phải \"";
      why += text::utf8_lossy(*value) + "\"";
      return why;
    }
  }
  return filter;
}

bool RequestFilter::matches(const InspectorRecord& r) const {
  if (method && !text::equal_ignoring_case(*method, r.method)) return false;
  if (status && *status != r.status) return false;
  if (status_class && r.status / 100 != *status_class) return false;
  if (path && r.path.find(*path) == std::string::npos) return false;
  if (q) {
    const bool found = contains_lower(r.method, *q) || contains_lower(r.path, *q) ||
                       (r.host && contains_lower(*r.host, *q)) ||
                       std::to_string(r.status).find(*q) != std::string::npos;
    if (!found) return false;
  }
  return true;
}

std::vector<StoredRecord> RequestFilter::apply(std::vector<StoredRecord> records) const {
  std::erase_if(records, [this](const StoredRecord& r) { return !matches(r.record); });
  return records;
}

}  // namespace orvantis::inspector
