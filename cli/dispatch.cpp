#include "cli/dispatch.hpp"

#include "cli/tunnel_commands.hpp"
#include "config/credentials.hpp"
#include "control/login.hpp"
#include "pangolin/pangolin_mode.hpp"
#include "platform/console.hpp"
#include "service/handler.hpp"
#include "tray/run_tray.hpp"
#include "updater/command.hpp"

namespace orvantis::cli {
namespace {

// Until a command has its handler, say so plainly instead of pretending success.
Status not_available(std::string_view name) {
  return Error("Lệnh `orvantis " + std::string(name) + "` chưa có trong bản dựng này.");
}

// `orvantis` with no subcommand: the tray when logged in, else a hint (success).
boost::asio::awaitable<Status> tray_fallback(const Cli& cli, const std::filesystem::path& creds_path) {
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
  return pangolin::run_private({args.destination, args.name, args.alias, args.cidr, args.tcp_ports, args.udp_ports,
                                cli.control_url, cli.token, creds_path});
}

boost::asio::awaitable<Status> tray_command(const Cli& cli, const std::filesystem::path& creds_path) {
  auto auth = config::require_control_auth(creds_path, cli.control_url, cli.token);
  if (!auth) co_return std::move(auth).error();
  co_return co_await tray::run_tray(std::move(*auth));
}

struct Dispatcher {
  const Cli& cli;
  const std::filesystem::path& creds_path;

  // Awaited in dispatch_command; kept so that the visit stays exhaustive.
  Status operator()(const command::Login&) const { return not_available("login"); }
  Status operator()(const command::Http&) const { return not_available("http"); }
  Status operator()(const command::Tcp&) const { return not_available("tcp"); }
  Status operator()(const command::Udp&) const { return not_available("udp"); }
  Status operator()(const command::Up&) const { return not_available("up"); }
  Status operator()(const command::Tray&) const { return not_available("tray"); }
  Status operator()(const command::Private&) const { return not_available("private"); }
  Status operator()(const command::Service& c) const { return service::run_service_command(c); }
  Status operator()(const command::Update&) const { return not_available("update"); }
};

}  // namespace

boost::asio::awaitable<Status> dispatch_command(Cli cli, std::filesystem::path creds_path) {
  if (!cli.command) co_return co_await tray_fallback(cli, creds_path);
  if (std::holds_alternative<command::Tray>(*cli.command)) co_return co_await tray_command(cli, creds_path);
  if (const auto* http = std::get_if<command::Http>(&*cli.command)) co_return co_await run_http(cli, *http, creds_path);
  if (const auto* tcp = std::get_if<command::Tcp>(&*cli.command))
    co_return co_await run_raw(cli, *tcp, proto::TunnelProtocol::Tcp, creds_path);
  if (const auto* udp = std::get_if<command::Udp>(&*cli.command))
    co_return co_await run_raw(cli, *udp, proto::TunnelProtocol::Udp, creds_path);
  if (const auto* up = std::get_if<command::Up>(&*cli.command)) co_return co_await run_up(cli, *up, creds_path);
  if (const auto* priv = std::get_if<command::Private>(&*cli.command))
    co_return co_await private_command(cli, *priv, creds_path);
  if (const auto* login = std::get_if<command::Login>(&*cli.command)) {
    control::LoginInputs inputs{login->token, cli.token, cli.control_url, cli.edge_addr, creds_path};
    co_return co_await control::run_login(std::move(inputs));
  }
  if (const auto* update = std::get_if<command::Update>(&*cli.command)) {
    updater::UpdateRequest request{update->check, update->force, update->json, update->base_url};
    co_return co_await updater::run_update_command(std::move(request));
  }
  co_return std::visit(Dispatcher{cli, creds_path}, *cli.command);
}

}  // namespace orvantis::cli
