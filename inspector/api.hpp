#pragma once
// The body of "/api/requests".

#include <string>
#include <vector>

#include "inspector/store.hpp"

namespace orvantis::inspector {

// {"items":[...],"total":n}, compact, records in the order given.
std::string requests_json(const std::vector<InspectorRecord>& records);

}  // namespace orvantis::inspector
