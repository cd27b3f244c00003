// Stand-in for the newt connector, carried by default builds and used by the
// tests: it checks the three variables newt needs, prints newt-like log lines
// on both streams (one of them a connection milestone) and runs until it is
// terminated.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

const char* require(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') {
    std::fprintf(stderr, "ERROR: missing required environment variable %s\n", name);
    std::exit(1);
  }
  return value;
}

}  // namespace

int main() {
  const char* endpoint = require("PANGOLIN_ENDPOINT");
  const char* id = require("NEWT_ID");
  const char* secret = require("NEWT_SECRET");
  std::printf("INFO: Newt version 1.20.0 (stand-in)\n");
  std::printf("INFO: Connecting to endpoint %s as %s\n", endpoint, id);
  // A careless connector might print its secret; the supervisor must hide it.
  std::fprintf(stderr, "DEBUG: authenticating with secret %s\n", secret);
  std::printf("INFO: Websocket connected\n");
  std::fflush(stdout);
  std::fflush(stderr);
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
