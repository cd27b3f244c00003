#pragma once
// The waker now lives with the other runtime primitives.
#include "platform/waker.hpp"

namespace orvantis::mux {
using orvantis::Waker;
}  // namespace orvantis::mux
