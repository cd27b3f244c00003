#pragma once
// Reading the command line (cli/command_line.hpp holds what it gives).

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "cli/command_line.hpp"

namespace orvantis::cli {

// Either the parsed command line, or the exit status after help, version or a
// usage error has been written to `out` / `err`.
struct ParseOutcome {
  std::optional<Cli> cli;
  int exit_code = 0;
};

// `args` excludes the program name. Environment variables are read here.
ParseOutcome parse_cli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace orvantis::cli
