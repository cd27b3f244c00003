#pragma once
// The records as an HTTP Archive (HAR 1.2), which browsers' developer tools
// and API clients import: "/api/requests.har".

#include <map>
#include <string>
#include <vector>

#include "inspector/store.hpp"

namespace orvantis::inspector {

// One entry per record, in the order given (oldest first reads as a
// timeline). `public_urls` maps a tunnel id to the base of its requests'
// URLs; a tunnel without one takes "http://" and the Host header.
std::string har_json(const std::vector<StoredRecord>& records, const std::map<std::string, std::string>& public_urls);

}  // namespace orvantis::inspector
