#pragma once
// The inspector's one HTML page; it polls "/api/requests" itself.

#include <string_view>

namespace orvantis::inspector {

std::string_view inspector_page();

}  // namespace orvantis::inspector
