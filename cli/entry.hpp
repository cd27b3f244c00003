#pragma once
// The process entry: runtime, logging, command line, dispatch, exit status.

namespace orvantis::cli {

int run_process(int argc, char** argv);

}  // namespace orvantis::cli
