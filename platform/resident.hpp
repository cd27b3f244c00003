#pragma once
// The resident set of a long-running client. Start-up (the TLS library's
// set-up, the first handshake) faults in megabytes of code and read-only data
// from the program and its libraries, most of which an idle tunnel never runs
// again; the kernel keeps them mapped, and counted, until memory runs short.

#include <cstddef>

namespace orvantis::platform {

// Unmaps from this process the pages of file mappings that cannot be written
// and hold no private copy (code, read-only data): they stay in the page
// cache and come back on first use, so only residency changes. Returns the
// bytes that were resident in them. Does nothing where it has no such control.
std::size_t release_file_pages();

}  // namespace orvantis::platform
