/*
 * Lifts the soft open-file limit to the hard one, which needs no special privilege.
 */
#include <sys/resource.h>

#include "platform/limits.hpp"

namespace orvantis::platform {

void raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace orvantis::platform
