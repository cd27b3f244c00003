// Windows has no per-process soft limit on sockets to raise.
#include "platform/limits.hpp"

namespace orvantis::platform {

void raise_open_file_limit() {}

}  // namespace orvantis::platform
