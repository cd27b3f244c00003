// orvantis-dev-edge: a local Edge for tests, demos and benchmarks.
#include <string>
#include <vector>

#include "platform/console.hpp"
#include "tools/dev-edge/options.hpp"
#include "tools/dev-edge/server.hpp"

int main(int argc, char** argv) {
  using namespace orvantis;
  std::vector<std::string> args(argv + 1, argv + argc);
  auto options = dev_edge::parse_options(args);
  if (!options) {
    // Help travels as an error too: it prints without the program name and exits with 0. A bad
    // command line exits with 2, and a server that could not start with 1.
    bool help = !options.error().causes().empty() && options.error().causes()[0] == "help";
    console::err((help ? "" : "orvantis-dev-edge: ") + options.error().message() + "\n");
    return help ? 0 : 2;
  }
  auto status = dev_edge::run_server(*options);
  if (!status) {
    console::err("orvantis-dev-edge: " + status.error().message() + "\n");
    return 1;
  }
  return 0;
}
