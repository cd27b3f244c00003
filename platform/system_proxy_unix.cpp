/*
 * Reports no stored settings on every call, without looking anything up.
 */
#include "platform/system_proxy.hpp"

namespace orvantis::platform {

std::optional<SystemProxy> read_system_proxy() { return std::nullopt; }

}  // namespace orvantis::platform
