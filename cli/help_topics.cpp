#include "cli/help_topics.hpp"

#include <ostream>

namespace orvantis::cli::detail {
namespace {

std::string usage_of(const CLI::App* app) {
  std::string path;
  for (const CLI::App* a = app; a != nullptr; a = a->get_parent())
    path.insert(0, path.empty() ? a->get_name() : a->get_name() + " ");
  std::string usage = path + " [OPTIONS]";
  for (const CLI::Option* o : app->get_options([](const CLI::Option* o) { return o->get_positional(); })) {
    const std::string name = o->get_type_name();
    usage += o->get_required() ? " <" + name + ">" : " [" + name + "]";
  }
  if (!app->get_subcommands({}).empty()) usage += " <COMMAND>";
  return usage;
}

}  // namespace

void write_usage_error(const CLI::App* app, const std::string& what, std::ostream& err) {
  err << "error: " << what << "\n\nUsage: " << usage_of(app) << "\n\nFor more information, try '--help'.\n";
}

CLI::App* add_help(CLI::App& parent, std::vector<std::string>& topic) {
  CLI::App* help = parent.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
  help->add_option("subcommand", topic)->type_name("COMMAND");
  return help;
}

CLI::App* deepest(CLI::App& app) {
  CLI::App* current = &app;
  for (;;) {
    auto subs = current->get_subcommands();
    if (subs.empty()) return current;
    current = subs.front();
  }
}

// Made by the formatter itself: App::help would hand over to a selected
// subcommand, and `help` is one.
std::string help_of(const CLI::App* app, CLI::AppFormatMode mode) {
  std::string path = app->get_name();
  for (const CLI::App* a = app->get_parent(); a != nullptr; a = a->get_parent()) path.insert(0, a->get_name() + " ");
  return app->get_formatter()->make_help(app, path, mode);
}

int print_help_topic(CLI::App* base, const std::vector<std::string>& topic, std::ostream& out, std::ostream& err) {
  CLI::App* target = base;
  for (const auto& name : topic) {
    CLI::App* next = nullptr;
    try {
      next = target->get_subcommand(name);
    } catch (const CLI::OptionNotFound&) {
    }
    if (next == nullptr) {
      write_usage_error(target, "unrecognized subcommand '" + name + "'", err);
      return 2;
    }
    target = next;
  }
  out << help_of(target);
  return 0;
}

}  // namespace orvantis::cli::detail
