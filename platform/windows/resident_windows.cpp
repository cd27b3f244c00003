#include "platform/resident.hpp"

namespace orvantis::platform {

// Windows counts shared code outside a process's private working set, which
// is what its task manager shows.
std::size_t release_file_pages() { return 0; }

}  // namespace orvantis::platform
