#pragma once
// A TCP proxy that behaves like a network path: each direction holds what it
// reads for half the round trip before writing it on, optionally paced to a
// rate and stalled by losses. Threads and blocking sockets: a few connections
// at a time, each as fast as loopback allows.

#include <chrono>
#include <cstdint>
#include <string>

namespace orvantis::path_emulator {

struct PathOptions {
  std::string listen = "127.0.0.1:0";
  std::string to;                        // host:port the path leads to
  std::chrono::microseconds rtt{0};      // both directions together, split evenly
  std::uint64_t rate_bits = 0;           // per direction and connection; 0: no limit
  double loss = 0;                       // chance that a 1500-byte packet is lost
  std::size_t queue_bytes = 256u << 20;  // held per direction before reading waits
};

// Parses the command line; an error text on bad input.
std::string parse_options(int argc, char** argv, PathOptions& out);

// Binds, prints "listening HOST:PORT" and serves until killed; a failure to bind
// returns its text.
std::string serve(const PathOptions& options);

}  // namespace orvantis::path_emulator
