#pragma once
// Help and usage texts: `--help` of any (sub)command, `help [COMMAND...]`,
// and the usage lines of errors, each with the full command path.

#include <CLI/CLI.hpp>

#include <iosfwd>
#include <string>
#include <vector>
namespace orvantis::cli::detail {

// `help [COMMAND...]` under `parent`; the topic words go into `topic`.
CLI::App* add_help(CLI::App& parent, std::vector<std::string>& topic);

// The deepest subcommand the user named, for usage lines and help.
CLI::App* deepest(CLI::App& app);

std::string help_of(const CLI::App* app, CLI::AppFormatMode mode = CLI::AppFormatMode::Normal);

// `help [COMMAND...]`: the help of the named (sub)command, or of `base`; the exit status.
int print_help_topic(CLI::App* base, const std::vector<std::string>& topic, std::ostream& out, std::ostream& err);

// "error: WHAT", the usage line of `app` and where to look further.
void write_usage_error(const CLI::App* app, const std::string& what, std::ostream& err);

}  // namespace orvantis::cli::detail
