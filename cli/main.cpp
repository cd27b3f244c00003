#include <cstdio>
#include <cstdlib>

#include "cli/entry.hpp"

int main(int argc, char** argv) {
  const int status = orvantis::cli::run_process(argc, argv);
  // Tasks still pending at the end (a background check, a closing connection)
  // are abandoned, not awaited or torn down.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}
