#include "cli/dispatch.hpp"

#include "cli/diagnose.hpp"
#include "cli/status.hpp"
#include "cli/tunnel_commands.hpp"
#include "cli/up_check.hpp"
#include <iostream>

#include "config/access.hpp"
#include "config/credentials.hpp"
#include "control/login.hpp"
#include "pangolin/pangolin_mode.hpp"
#include "platform/console.hpp"
#include "service/handler.hpp"
#include "tray/run_tray.hpp"
#include "updater/command.hpp"

namespace orvantis::cli {
namespace {

// `orvantis` with no subcommand: the tray when logged in, else a hint (success).
boost::asio::awaitable<Status> tray_fallback(const Cli& cli, const std::filesystem::path& creds_path) {
  // The result has two layers: an error when resolving fails, and an empty optional when there is
  // no login, which is handled below as a success.
  auto auth = config::resolve_control_auth(creds_path, cli.control_url, cli.token);
  if (!auth) co_return std::move(auth).error();
  if (!*auth) {
    console::out(
        "Chưa đăng nhập Orvantis. Hãy chạy `orvantis login` hoặc `orvantis login <TOKEN>` trước khi mở chế độ "
        "System Tray.\n");
    co_return Status{};
  }
  co_return co_await tray::run_tray(std::move(**auth));
}

boost::asio::awaitable<Status> private_command(const Cli& cli, const command::Private& args,
                                               const std::filesystem::path& creds_path) {
  return pangolin::run_private({args, cli.control_url, cli.token, creds_path});
}

boost::asio::awaitable<Status> tray_command(const Cli& cli, const std::filesystem::path& creds_path) {
  // Unlike tray_fallback, an explicit `tray` uses the required form, so there is no empty case to
  // handle and a failure ends the command.
  auto auth = config::require_control_auth(creds_path, cli.control_url, cli.token);
  if (!auth) co_return std::move(auth).error();
  co_return co_await tray::run_tray(std::move(*auth));
}

service::ServiceRequest service_action(const command::ServiceAction& action) {
  struct Visitor {
    service::ServiceRequest operator()(const command::ServiceInstall& a) const {
      return {service::Action::Install, a.config, a.dry_run, {}, {}, {}};
    }
    service::ServiceRequest operator()(const command::ServiceUninstall& a) const {
      return {service::Action::Uninstall, a.config, a.dry_run, {}, {}, {}};
    }
    service::ServiceRequest operator()(const command::ServiceStatus& a) const {
      return {service::Action::Status, a.config, false, {}, {}, {}};
    }
  };
  return std::visit(Visitor{}, action);
}

boost::asio::awaitable<Status> service_command(const Cli& cli, const command::Service& args,
                                               const std::filesystem::path& creds_path) {
  service::ServiceRequest request = service_action(args.action);
  request.token = cli.token;
  request.token_file = cli.token_file;
  request.creds_path = creds_path;
  co_return service::run_service_command(request);
}

boost::asio::awaitable<Status> login_command(const Cli& cli, const command::Login& args,
                                             const std::filesystem::path& creds_path) {
  // Both tokens go along separately, the one given to `login` and the global one; nothing is
  // chosen between them here.
  control::LoginInputs inputs{args.token, cli.token, cli.control_url, cli.edge_addr, creds_path};
  co_return co_await control::run_login(std::move(inputs));
}

boost::asio::awaitable<Status> update_command(const command::Update& args) {
  updater::UpdateRequest request{args.check, args.force, args.json, args.base_url};
  co_return co_await updater::run_update_command(std::move(request));
}

boost::asio::awaitable<Status> up_command(const Cli& cli, const command::Up& args,
                                          const std::filesystem::path& creds_path) {
  // The check gets no credentials path and returns before run_up is called.
  if (args.check) co_return run_up_check(cli, args);
  co_return co_await run_up(cli, args, creds_path);
}

// The password comes on standard input, never on a command line.
boost::asio::awaitable<Status> hash_password_command(const command::HashPassword& args) {
  std::string password;
  std::getline(std::cin, password);
  if (!password.empty() && password.back() == '\r') password.pop_back();
  if (password.empty())
    co_return Error("không có mật khẩu trên đầu vào chuẩn (VD: echo -n 'mật khẩu' | orvantis hash-password alice)");
  const std::string user = args.user ? *args.user + ":" : std::string();
  auto checked = config::parse_basic_auth((args.user ? *args.user : std::string("u")) + ":" + password);
  if (!checked) co_return checked.error();
  auto hash = config::hash_password(password);
  if (!hash) co_return hash.error();
  console::out(user + *hash + "\n");
  co_return Status{};
}

// One handler per command. Each returns the command's task; the references it
// holds point into dispatch_command's frame, which awaits the task.
struct Handlers {
  const Cli& cli;
  const std::filesystem::path& creds_path;

  using Task = boost::asio::awaitable<Status>;
  Task operator()(const command::Login& c) const { return login_command(cli, c, creds_path); }
  Task operator()(const command::Http& c) const { return run_http(cli, c, creds_path); }
  Task operator()(const command::Tcp& c) const { return run_raw(cli, c, proto::TunnelProtocol::Tcp, creds_path); }
  Task operator()(const command::Udp& c) const { return run_raw(cli, c, proto::TunnelProtocol::Udp, creds_path); }
  Task operator()(const command::Up& c) const { return up_command(cli, c, creds_path); }
  Task operator()(const command::Tray&) const { return tray_command(cli, creds_path); }
  Task operator()(const command::Private& c) const { return private_command(cli, c, creds_path); }
  Task operator()(const command::Service& c) const { return service_command(cli, c, creds_path); }
  Task operator()(const command::Update& c) const { return update_command(c); }
  Task operator()(const command::Diagnose& c) const { return run_diagnose(cli, c, creds_path); }
  Task operator()(const command::Status& c) const { return run_status(c); }
  Task operator()(const command::HashPassword& c) const { return hash_password_command(c); }
};

}  // namespace

// Both parameters are taken by value so that they live in this coroutine's frame and stay valid
// across suspensions.
boost::asio::awaitable<Status> dispatch_command(Cli cli, std::filesystem::path creds_path) {
  if (!cli.command) co_return co_await tray_fallback(cli, creds_path);
  auto task = std::visit(Handlers{cli, creds_path}, *cli.command);  // named: the GCC 12 rule
  // An awaitable is move-only and can be awaited once, hence the move.
  co_return co_await std::move(task);
}

}  // namespace orvantis::cli
