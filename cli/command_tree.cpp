#include "cli/command_tree.hpp"

#include "cli/defaults.hpp"
#include "cli/help_topics.hpp"
#include "cli/option_binding.hpp"
#include "cli/shared_options.hpp"
#include "config/deployment.hpp"

namespace orvantis::cli::detail {
namespace {

namespace dep = deployment;

const CLI::Validator kDiagnoseTarget(
    [](std::string& value) -> std::string {
      if (diagnose_target(value)) return {};
      return "'" + value + "' is not a port (1..=65535) or host:port";
    },
    "", "target");

std::optional<std::string> origin_fault_of(proto::TunnelProtocol protocol,
                                           const std::optional<config::OriginAddress>& target, const CLI::Option* host,
                                           const config::OriginOptions& options) {
  if (target && host->count() > 0)
    return "--host chỉ dùng khi mục tiêu là một cổng; hãy ghi host vào mục tiêu (VD: https://192.168.1.10:8443)";
  const config::Origin origin{target.value_or(config::OriginAddress{}), options};
  if (auto fits = config::check_origin(protocol, origin); !fits) return fits.error().message();
  return std::nullopt;
}

}  // namespace

Tree::Tree() {
  add_program();
  add_login();
  add_http();
  tcp = add_raw("tcp", "Mở Raw TCP tunnel (SSH, database, game TCP...)", tcp_cmd);
  udp = add_raw("udp", "Mở Raw UDP tunnel (Minecraft Bedrock, game server, WireGuard...)", udp_cmd);
  add_up();
  add_tray();
  add_private();
  add_service();
  add_update();
  add_diagnose();
  add_status();
  add_hash_password();
  help = add_help(app, help_topic);
}

void Tree::add_program() {
  app.description(std::string("Orvantis CLI — Chia sẻ localhost, homelab, game server tốc độ cao tại Việt Nam (") +
                  dep::kWebsite + ")");
  app.set_version_flag("-V,--version", std::string("orvantis ") + dep::kVersion);
  app.require_subcommand(0, 1);
  // Options are "--name" on every platform; a Windows build would otherwise also
  // take "/name", and a Unix-style path argument with it.
  app.allow_windows_style_options(false);
  add_globals(app, top, true, true);
}

void Tree::add_login() {
  login =
      app.add_subcommand("login", "Đăng nhập Orvantis (truyền TOKEN trực tiếp hoặc để trống để dùng Device Code Flow)");
  bind_value(login, "token", login_cmd.token, as_text,
             std::string("API token dạng ") + dep::kLiveTokenPrefix + "... (tùy chọn; - để đọc từ đầu vào chuẩn)")
      ->type_name("TOKEN");
  globals_for(login, /*with_token=*/false);
}

void Tree::add_http() {
  http = app.add_subcommand(
      "http", std::string("Mở HTTP/HTTPS/WebSocket tunnel trên *.") + dep::kDomain + " tới dịch vụ cục bộ");
  add_local_target(http, http_cmd.port, http_cmd.target, "Cổng local đang chạy (VD: 3000, 8080)");
  // The other target forms, after the options: PORT's own text stays the port's.
  http->footer(
      "PORT cũng có thể là dịch vụ cục bộ có scheme (http://localhost:5173, https://localhost:8443), "
      "unix:/run/app.sock hoặc một thư mục (./public, file:///srv/www).");
  http_host = add_local_host(http, http_cmd.host);
  bind_value(
      http, "--subdomain", http_cmd.subdomain, as_text,
      std::string("Subdomain mong muốn trên *.") + dep::kDomain + " (VD: myapp -> https://myapp." + dep::kDomain + ")")
      ->type_name("SUBDOMAIN");
  add_region(http, http_cmd.region, kRegionHelp);
  bind_value(http, "--pin", http_cmd.pin, as_text, "Bảo vệ bằng Zero-Trust PIN")->type_name("PIN");
  bind_u16_default(http, "--inspect-port", http_cmd.inspect_port, "Cổng chạy Local HTTP Inspector (mặc định ")
      ->type_name("INSPECT_PORT");
  http->add_flag("--no-inspect", http_cmd.no_inspect);
  add_insecure_dev_tls(http, http_cmd.insecure_dev_tls);
  add_drain_timeout(http, http_cmd.drain_timeout);
  add_origin_options(http, http_cmd.origin);
  globals_for(http);
}

// `tcp` and `udp`; tcp's local target may also be a Unix socket, spoken to with PROXY protocol.
CLI::App* Tree::add_raw(const std::string& name, const std::string& description, command::Raw& raw) {
  const bool is_tcp = &raw == &tcp_cmd;
  CLI::App* sub = app.add_subcommand(name, description);
  if (is_tcp) {
    add_local_target(sub, raw.port, raw.target, "");
    sub->footer("PORT cũng có thể là socket Unix: unix:/run/app.sock.");
  } else {
    add_local_port(sub, raw.port);
  }
  CLI::Option* host = add_local_host(sub, raw.host);
  if (is_tcp) tcp_host = host;
  bind_value(sub, "--port", raw.public_port, as_u16)->type_name("PUBLIC_PORT")->check(kU16);
  add_region(sub, raw.region);
  add_insecure_dev_tls(sub, raw.insecure_dev_tls);
  add_drain_timeout(sub, raw.drain_timeout);
  if (is_tcp) add_proxy_protocol(sub, raw.origin.proxy_protocol);
  add_access_options(sub, raw.origin.access, is_tcp ? AccessOn::Tcp : AccessOn::Udp);
  add_api_port(sub, raw.api_port);
  globals_for(sub);
  return sub;
}

void Tree::add_up() {
  up = app.add_subcommand("up", std::string("Chạy nhiều tunnel cùng lúc từ tệp cấu hình ") + defaults::kProjectFile);
  add_config(up, "config", up_cmd.config);
  add_insecure_dev_tls(up, up_cmd.insecure_dev_tls);
  up->add_flag("--allow-config-edge", up_cmd.allow_config_edge);
  up->add_flag("--check", up_cmd.check,
               "Chỉ kiểm tra tệp cấu hình và liệt kê các tunnel sẽ mở (không kết nối, không cần đăng nhập)");
  add_api_port(up, up_cmd.api_port);
  add_drain_timeout(up, up_cmd.drain_timeout);
  globals_for(up);
}

void Tree::add_tray() {
  tray = app.add_subcommand("tray", "Khởi chạy System Tray trên Windows (chạy nền Newt trên Linux/macOS)");
  globals_for(tray);
}

void Tree::add_private() {
  priv = app.add_subcommand("private", std::string("Tạo Private Resource cho ứng dụng Pangolin (") +
                                           dep::kPangolinDashboard + ") trên iPhone/Android");
  bind_value(priv, "destination", priv_cmd.destination, as_text,
             "Địa chỉ LAN hoặc dải CIDR (VD: 192.168.1.50 hoặc 192.168.1.0/24)")
      ->type_name("DESTINATION")
      ->required();
  bind_value(priv, "--name", priv_cmd.name, as_text)->type_name("NAME");
  bind_value(priv, "--alias", priv_cmd.alias, as_text)->type_name("ALIAS");
  priv->add_flag("--cidr", priv_cmd.cidr);
  bind_value(priv, "--tcp-ports", priv_cmd.tcp_ports, as_text)->type_name("TCP_PORTS");
  bind_value(priv, "--udp-ports", priv_cmd.udp_ports, as_text)->type_name("UDP_PORTS");
  globals_for(priv);
}

void Tree::add_service() {
  service = app.add_subcommand("service",
                               "Cài đặt / gỡ bỏ / kiểm tra dịch vụ chạy nền 24/7 (systemd / launchd / Windows Task)");
  service->require_subcommand(0, 1);
  globals_for(service);
  svc_install = add_service_action("install", install_cmd);
  svc_uninstall = add_service_action("uninstall", uninstall_cmd);
  svc_status = add_service_action("status", status_cmd);
  svc_help = add_help(*service, svc_help_topic);
}

template <class Action>
CLI::App* Tree::add_service_action(const std::string& name, Action& action) {
  CLI::App* sub = service->add_subcommand(name);
  add_config(sub, "--config", action.config);
  if constexpr (requires { action.dry_run; }) sub->add_flag("--dry-run", action.dry_run);
  globals_for(sub);
  return sub;
}

void Tree::add_update() {
  update = app.add_subcommand(
      "update", "Tự động kiểm tra và cập nhật Orvantis CLI lên phiên bản mới nhất (Windows, macOS, Linux)");
  update->alias("self-update");
  update->add_flag("--check", update_cmd.check, "Chỉ kiểm tra phiên bản mới, không ghi đè tệp thực thi");
  update->add_flag("--force", update_cmd.force, "Bắt buộc tải lại và cài đè ngay cả khi trùng phiên bản hiện tại");
  update->add_flag("--json", update_cmd.json, "Xuất kết quả dạng JSON chuẩn cho AI Agent / script tự động");
  bind_value(update, "--base-url", update_cmd.base_url, as_text,
             std::string("Ghi đè máy chủ tải bản cập nhật (mặc định ") + dep::kDownloadUrl + ")")
      ->type_name("BASE_URL")
      ->envname("ORVANTIS_UPDATE_URL");
  globals_for(update);
}

void Tree::add_diagnose() {
  diagnose = app.add_subcommand(
      "diagnose", "Kiểm tra từng bước kết nối (proxy, DNS, TCP, TLS, Edge, Control Plane, đồng hồ, dịch vụ cục bộ)");
  diagnose->add_option("target", diagnose_cmd.targets, "Dịch vụ cục bộ cần thử kết nối TCP (VD: 3000 hoặc host:port)")
      ->type_name("TARGET")
      ->check(kDiagnoseTarget);
  add_region(diagnose, diagnose_cmd.region, kRegionHelp);
  add_insecure_dev_tls(diagnose, diagnose_cmd.insecure_dev_tls);
  diagnose->add_flag("--json", diagnose_cmd.json, "Xuất kết quả dạng JSON (mảng {step, ok, ms, detail})");
  globals_for(diagnose);
}

void Tree::add_status() {
  status = app.add_subcommand(
      "status", "Xem Orvantis đang chạy: tunnel, phiên, Edge, độ trễ, kết nối và dữ liệu (qua API cục bộ)");
  bind_u16_default(status, "--api-port", run_status_cmd.api_port,
                   "Cổng API cục bộ của tiến trình đang chạy (Inspector hoặc --api-port; mặc định ")
      ->type_name("API_PORT");
  status->add_flag("--json", run_status_cmd.json, "Xuất kết quả dạng JSON");
  globals_for(status);
}

void Tree::add_hash_password() {
  hash = app.add_subcommand(
      "hash-password", std::string("Đọc mật khẩu từ đầu vào chuẩn và in mã băm (PBKDF2) để ghi vào basic_auth của ") +
                           defaults::kProjectFile);
  bind_value(hash, "user", hash_cmd.user, as_text, "Tên người dùng, in kèm trước mã băm (USER:...)")->type_name("USER");
  globals_for(hash);
}

GlobalValues& Tree::globals_for(CLI::App* sub, bool with_token) {
  sub_globals.emplace_back(sub, std::make_unique<GlobalValues>());
  add_globals(*sub, *sub_globals.back().second, false, with_token);
  return *sub_globals.back().second;
}

CLI::App* Tree::selected() const {
  auto subs = app.get_subcommands();
  return subs.empty() ? nullptr : subs.front();
}

void Tree::merge_globals_into(Cli& cli) const {
  merge_globals(top, cli);
  const CLI::App* sub = selected();
  const CLI::App* action = sub == service ? service->get_subcommands().front() : nullptr;
  for (const CLI::App* level : {sub, action}) {
    for (const auto& [owner, globals] : sub_globals)
      if (level != nullptr && owner == level) merge_globals(*globals, cli);
  }
}

CliCommand Tree::command_of(const CLI::App* sub) const {
  using namespace command;
  if (sub == login) return login_cmd;
  if (sub == http) return http_cmd;
  if (sub == tcp) return tcp_cmd;
  if (sub == udp) return udp_cmd;
  if (sub == up) return up_cmd;
  if (sub == tray) return Tray{};
  if (sub == priv) return priv_cmd;
  if (sub == update) return update_cmd;
  if (sub == diagnose) return diagnose_cmd;
  if (sub == status) return run_status_cmd;
  if (sub == hash) return hash_cmd;
  const CLI::App* action = service->get_subcommands().front();
  if (action == svc_install) return Service{install_cmd};
  if (action == svc_uninstall) return Service{uninstall_cmd};
  return Service{status_cmd};
}

std::optional<std::string> Tree::origin_fault(const CLI::App* sub) const {
  if (sub == http) return origin_fault_of(proto::TunnelProtocol::Http, http_cmd.target, http_host, http_cmd.origin);
  if (sub == tcp) return origin_fault_of(proto::TunnelProtocol::Tcp, tcp_cmd.target, tcp_host, tcp_cmd.origin);
  return std::nullopt;
}

}  // namespace orvantis::cli::detail
