#include <cstdio>

#include "tools/path-emulator/path_emulator.hpp"

int main(int argc, char** argv) {
  orvantis::path_emulator::PathOptions options;
  if (auto bad = orvantis::path_emulator::parse_options(argc, argv, options); !bad.empty()) {
    std::fprintf(stderr, "path-emulator: %s\n", bad.c_str());
    return 2;
  }
  auto failed = orvantis::path_emulator::serve(options);
  std::fprintf(stderr, "path-emulator: %s\n", failed.c_str());
  return 1;
}
