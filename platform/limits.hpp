#pragma once
// Process limits a tunnel client needs raised: every public connection holds
// a socket to the local service, so the usual soft limit of 1024 open files
// would cap a busy tunnel far below its stream limit.

namespace orvantis::platform {

// Raises the soft open-file limit to the hard one; failures are ignored.
void raise_open_file_limit();

}  // namespace orvantis::platform
