#pragma once
// The inspector's one HTML page; it polls "/api/requests" itself and shows
// a record's details from "/api/requests/{id}".

#include <string_view>

namespace orvantis::inspector {

std::string_view inspector_page();

}  // namespace orvantis::inspector
