#pragma once
// The command line's definition; each subcommand's options write into its
// command record, which is what parsing returns. One builder per subcommand,
// called in the order the help lists them.

#include <CLI/CLI.hpp>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/command_line.hpp"
#include "cli/global_options.hpp"

namespace orvantis::cli::detail {

struct Tree {
  CLI::App app{"", "orvantis"};
  GlobalValues top;
  std::vector<std::pair<CLI::App*, std::unique_ptr<GlobalValues>>> sub_globals;
  CLI::App *login, *http, *tcp, *udp, *up, *tray, *priv, *service, *svc_install, *svc_uninstall, *svc_status, *update,
      *diagnose, *status, *help, *svc_help;
  CLI::Option *http_host = nullptr, *tcp_host = nullptr;

  command::Login login_cmd;
  command::Http http_cmd;
  command::Tcp tcp_cmd;
  command::Udp udp_cmd;
  command::Up up_cmd;
  command::Private priv_cmd;
  command::ServiceInstall install_cmd;
  command::ServiceUninstall uninstall_cmd;
  command::ServiceStatus status_cmd;
  command::Update update_cmd;
  command::Diagnose diagnose_cmd;
  command::Status run_status_cmd;
  command::HashPassword hash_cmd;
  CLI::App* hash = nullptr;
  std::vector<std::string> help_topic, svc_help_topic;

  Tree();

  // The selected subcommand (none: nullptr), after parsing.
  CLI::App* selected() const;
  // The globals of the program, then of the selected subcommand and service action.
  void merge_globals_into(Cli& cli) const;
  // The selected subcommand's record; a `service` action was checked by the caller.
  CliCommand command_of(const CLI::App* sub) const;
  // What the command line says about a tunnel's local service that does not fit together.
  std::optional<std::string> origin_fault(const CLI::App* sub) const;

 private:
  GlobalValues& globals_for(CLI::App* sub, bool with_token = true);
  void add_program();
  void add_login();
  void add_http();
  CLI::App* add_raw(const std::string& name, const std::string& description, command::Raw& raw);
  void add_up();
  void add_tray();
  void add_private();
  void add_service();
  template <class Action>
  CLI::App* add_service_action(const std::string& name, Action& action);
  void add_update();
  void add_diagnose();
  void add_status();
  void add_hash_password();
};

}  // namespace orvantis::cli::detail
