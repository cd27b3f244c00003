#pragma once
// Tokens that come from outside the command line: `--token-file` (or
// ORVANTIS_TOKEN_FILE) and `login -`, read once before the command runs.

#include "cli/command_line.hpp"
#include "platform/error.hpp"

namespace orvantis::cli {

// Fills `cli.token` from the token file, and the login token from standard
// input for `login -`. A file others may read gets a notice on standard error.
Status read_token_sources(Cli& cli);

}  // namespace orvantis::cli
