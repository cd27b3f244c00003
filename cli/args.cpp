#include "cli/args.hpp"

#include <CLI/CLI.hpp>

#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "cli/command_tree.hpp"
#include "cli/help_topics.hpp"

namespace orvantis::cli {
namespace {

using detail::deepest;
using detail::help_of;
using detail::print_help_topic;
using detail::Tree;

// Every app of the command line: the program and the subcommands it selected.
std::vector<CLI::App*> selected_path(CLI::App& app) {
  std::vector<CLI::App*> path{&app};
  while (!path.back()->get_subcommands().empty()) path.push_back(path.back()->get_subcommands().front());
  return path;
}

// The parser skips an environment variable that is set but empty; here it
// counts like the same empty value on the command line (validation included).
void take_empty_environment(CLI::App& app) {
  // Runs after the parse, since it needs to know which subcommands were selected and which options
  // already have a value.
  for (CLI::App* level : selected_path(app)) {
    for (CLI::Option* o : level->get_options()) {
      const std::string& name = o->get_envname();
      if (name.empty() || o->count() != 0) continue;
      const char* value = std::getenv(name.c_str());
      // An unset variable is nothing to take, and a non-empty one was already read by the parser.
      if (value == nullptr || *value != '\0') continue;
      // Adding the result makes the option count as given, and run_callback checks and stores it.
      // An empty ORVANTIS_BACKEND therefore ends in a usage error, while an empty ORVANTIS_TOKEN
      // sets an empty token.
      o->add_result(std::string());
      o->run_callback();
    }
  }
}

// Whether `name` ("--help", "-V") names a flag of `option`.
bool names_flag(const CLI::Option& option, const std::string& name) {
  // An option that expects at most zero values is a flag; others may carry "=value" and are passed
  // over.
  if (option.get_expected_max() != 0) return false;
  if (name.starts_with("--")) return option.check_lname(name.substr(2));
  // CLI11 stores names without dashes. The length test limits this to a single letter, as in "-V".
  return name.size() == 2 && option.check_sname(name.substr(1));
}

// A flag takes no value: "--cidr=false" is refused, as "--cidr false" would
// be; so are "--help=x" and "-V=1", which would otherwise print and succeed.
std::optional<std::string> flag_with_value(CLI::App& app, const std::vector<std::string>& args) {
  // Collects the program and all its subcommands, selected or not. The loop goes by index because
  // push_back may move the vector's storage while it is being walked.
  std::vector<CLI::App*> apps{&app};
  for (std::size_t i = 0; i < apps.size(); ++i)
    for (CLI::App* sub : apps[i]->get_subcommands({})) apps.push_back(sub);
  for (const auto& arg : args) {
    // After "--" the words are positionals, so a later "--cidr=false" is plain text.
    if (arg == "--") break;
    const auto equals = arg.find('=');
    if (!arg.starts_with("-") || equals == std::string::npos) continue;
    // "--cidr=false" splits into "--cidr" and "false", and both appear in the message.
    // "--edge-addr=host:1" passes, because names_flag finds no flag of that name.
    const std::string name = arg.substr(0, equals);
    for (CLI::App* a : apps) {
      for (CLI::Option* o : a->get_options()) {
        if (!names_flag(*o, name)) continue;
        return "unexpected value '" + arg.substr(equals + 1) + "' for '" + name + "' found; no more were expected";
      }
    }
  }
  return std::nullopt;
}

// The usage error of a refused argument, exit code 2.
ParseOutcome usage_error(CLI::App& app, const std::string& what, std::ostream& err) {
  detail::write_usage_error(deepest(app), what, err);
  return {std::nullopt, 2};
}

bool token_on_command_line(const std::vector<std::string>& args) {
  for (const auto& arg : args) {
    if (arg == "--") return false;
    if (arg == "--token" || arg.starts_with("--token=")) return true;
  }
  return false;
}

}  // namespace

ParseOutcome parse_cli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  Tree t;
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    t.app.parse(reversed);
    take_empty_environment(t.app);
  } catch (const CLI::CallForHelp&) {
    if (auto refused = flag_with_value(t.app, args)) return usage_error(t.app, *refused, err);
    out << help_of(deepest(t.app));
    return {std::nullopt, 0};
  } catch (const CLI::CallForAllHelp&) {
    if (auto refused = flag_with_value(t.app, args)) return usage_error(t.app, *refused, err);
    out << help_of(deepest(t.app), CLI::AppFormatMode::All);
    return {std::nullopt, 0};
  } catch (const CLI::CallForVersion& e) {
    if (auto refused = flag_with_value(t.app, args)) return usage_error(t.app, *refused, err);
    out << e.what() << "\n";
    return {std::nullopt, 0};
  } catch (const CLI::ParseError& e) {
    return usage_error(t.app, e.what(), err);
  }

  if (auto refused = flag_with_value(t.app, args)) return usage_error(t.app, *refused, err);
  if (*t.help) return {std::nullopt, print_help_topic(&t.app, t.help_topic, out, err)};
  if (*t.svc_help) return {std::nullopt, print_help_topic(t.service, t.svc_help_topic, out, err)};
  if (*t.service && t.service->get_subcommands().empty()) {
    err << help_of(t.service);
    return {std::nullopt, 2};
  }

  Cli cli;
  t.merge_globals_into(cli);
  const CLI::App* sub = t.selected();
  // The token file beats ORVANTIS_TOKEN; only --token itself beats the file.
  if (cli.token_file && !token_on_command_line(args)) cli.token.reset();
  if (auto fault = t.origin_fault(sub)) return usage_error(t.app, *fault, err);
  if (sub != nullptr) cli.command = t.command_of(sub);
  return {std::move(cli), 0};
}

}  // namespace orvantis::cli
