#pragma once
// The global options (--token, --proxy, ...): taken at every level of the
// command line, read from the environment at the top level only, and merged
// so that the deepest level given wins.

#include <CLI/CLI.hpp>

#include <string>

#include "cli/command_line.hpp"

namespace orvantis::cli::detail {

// Values of the global options seen at one level of the command line.
struct GlobalValues {
  std::string control_url, edge_addr, token, token_file, creds_file, backend, log_format, proxy;
  CLI::Option* opt_control_url = nullptr;
  CLI::Option* opt_edge_addr = nullptr;
  CLI::Option* opt_token = nullptr;
  CLI::Option* opt_token_file = nullptr;
  CLI::Option* opt_creds_file = nullptr;
  CLI::Option* opt_backend = nullptr;
  CLI::Option* opt_log_format = nullptr;
  CLI::Option* opt_proxy = nullptr;
};

// `with_env`: the top level, which reads the variables and shows the defaults.
void add_globals(CLI::App& app, GlobalValues& g, bool with_env, bool with_token);

// Merges one level's globals over what the upper levels gave (later wins).
void merge_globals(const GlobalValues& g, Cli& cli);

}  // namespace orvantis::cli::detail
