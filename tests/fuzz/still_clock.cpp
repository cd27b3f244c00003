// The Yamux fuzz target links the core without the runtime: its clock stands
// still, so a run repeats exactly from its input.
#include "platform/clock.hpp"

namespace orvantis::platform {

const Clock& process_clock() {
  static const Clock still{[] { return Clock::TimePoint{}; }, nullptr};
  return still;
}

}  // namespace orvantis::platform
