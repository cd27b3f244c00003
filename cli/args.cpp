#include "cli/args.hpp"

#include <CLI/CLI.hpp>

#include <cstdlib>
#include <ostream>

#include "config/deployment.hpp"
#include "platform/text.hpp"
#include "platform/path_text.hpp"

namespace orvantis::cli {
namespace {

namespace dep = deployment;

// Values of the global options seen at one level of the command line.
struct GlobalValues {
  std::string control_url, edge_addr, token, creds_file, backend;
  CLI::Option* opt_control_url = nullptr;
  CLI::Option* opt_edge_addr = nullptr;
  CLI::Option* opt_token = nullptr;
  CLI::Option* opt_creds_file = nullptr;
  CLI::Option* opt_backend = nullptr;
};

// u16 values are decimal only (no hex or octal forms), 0 to 65535.
std::optional<std::uint16_t> parse_u16(const std::string& value) { return text::parse_decimal_u16(value); }

const CLI::Validator kU16(
    [](std::string& value) -> std::string {
      if (parse_u16(value)) return {};
      return "'" + value + "' is not in 0..=65535";
    },
    "", "u16");

void add_globals(CLI::App& app, GlobalValues& g, bool with_env, bool with_token) {
  auto env = [&](CLI::Option* o, const char* name) {
    if (with_env) o->envname(name);
    return o;
  };
  g.opt_control_url = env(app.add_option("--control-url", g.control_url,
                                         std::string("Control Plane URL (mặc định ") + dep::kControlUrl +
                                             ", ghi đè credentials.toml)"),
                          "ORVANTIS_CONTROL_URL");
  g.opt_control_url->type_name("CONTROL_URL");
  g.opt_edge_addr = env(app.add_option("--edge-addr", g.edge_addr,
                                       std::string("Địa chỉ Edge Node host:port (mặc định ") + dep::kEdgeHanoi +
                                           ", ghi đè --region)"),
                        "ORVANTIS_EDGE_ADDR");
  g.opt_edge_addr->type_name("EDGE_ADDR");
  if (with_token) {
    g.opt_token = env(app.add_option("--token", g.token, "API Token (ghi đè credentials.toml)"), "ORVANTIS_TOKEN");
    g.opt_token->type_name("TOKEN");
  }
  g.opt_creds_file = env(app.add_option("--creds-file", g.creds_file, "Đường dẫn tệp lưu credentials.toml tùy chọn"),
                         "ORVANTIS_CREDS_FILE");
  g.opt_creds_file->type_name("CREDS_FILE");
  g.opt_backend = env(app.add_option("--backend", g.backend, "Chế độ tầng truyền tải dữ liệu (auto | pangolin | native)"),
                      "ORVANTIS_BACKEND");
  g.opt_backend->type_name("BACKEND")->check(CLI::IsMember({"auto", "pangolin", "native"}));
  if (with_env) g.opt_backend->default_str("auto");
}

struct Tree;  // forward

// Storage for every subcommand's raw values.
struct Values {
  std::string login_token;
  std::string http_port, http_host = "127.0.0.1", http_subdomain, http_region, http_pin, http_inspect = "4040";
  bool http_no_inspect = false, http_insecure = false;
  std::string raw_port[2], raw_host[2] = {"127.0.0.1", "127.0.0.1"}, raw_public[2], raw_region[2];
  bool raw_insecure[2] = {false, false};
  std::string up_config = "orvantis.toml";
  bool up_insecure = false, up_allow_edge = false;
  std::string priv_dest, priv_name, priv_alias, priv_tcp, priv_udp;
  bool priv_cidr = false;
  std::string svc_config[3] = {"orvantis.toml", "orvantis.toml", "orvantis.toml"};
  bool svc_dry[2] = {false, false};
  bool upd_check = false, upd_force = false, upd_json = false;
  std::string upd_base;
  std::vector<std::string> help_topic, svc_help_topic;
};

struct Tree {
  CLI::App app{"", "orvantis"};
  Values v;
  GlobalValues top;
  std::vector<std::pair<CLI::App*, std::unique_ptr<GlobalValues>>> sub_globals;
  CLI::App *login, *http, *tcp, *udp, *up, *tray, *priv, *service, *svc_install, *svc_uninstall, *svc_status,
      *update, *help, *svc_help;
  CLI::Option *o_sub, *o_region, *o_pin, *o_raw_public[2], *o_raw_region[2], *o_name, *o_alias, *o_tcp, *o_udp,
      *o_base, *o_login_token;

  GlobalValues& globals_for(CLI::App* sub, bool with_token = true) {
    sub_globals.emplace_back(sub, std::make_unique<GlobalValues>());
    add_globals(*sub, *sub_globals.back().second, false, with_token);
    return *sub_globals.back().second;
  }

  Tree();
  void build_raw(CLI::App* sub, int i);
};

void Tree::build_raw(CLI::App* sub, int i) {
  sub->add_option("port", v.raw_port[i])->type_name("PORT")->required()->check(kU16);
  sub->add_option("--host", v.raw_host[i])->type_name("HOST")->default_str("127.0.0.1");
  o_raw_public[i] = sub->add_option("--port", v.raw_public[i])->type_name("PUBLIC_PORT")->check(kU16);
  o_raw_region[i] = sub->add_option("--region", v.raw_region[i])->type_name("REGION");
  sub->add_flag("--insecure-dev-tls", v.raw_insecure[i]);
  globals_for(sub);
}

Tree::Tree() {
  app.description(std::string("Orvantis CLI — Chia sẻ localhost, homelab, game server tốc độ cao tại Việt Nam (") +
                  dep::kWebsite + ")");
  app.set_version_flag("-V,--version", std::string("orvantis ") + dep::kVersion);
  app.require_subcommand(0, 1);
  // Options are "--name" on every platform; a Windows build would otherwise also
  // take "/name", and a Unix-style path argument with it.
  app.allow_windows_style_options(false);
  add_globals(app, top, true, true);

  login = app.add_subcommand("login", "Đăng nhập Orvantis (truyền TOKEN trực tiếp hoặc để trống để dùng Device Code Flow)");
  o_login_token = login->add_option("token", v.login_token,
                                    std::string("API token dạng ") + dep::kLiveTokenPrefix + "... (tùy chọn)");
  o_login_token->type_name("TOKEN");
  globals_for(login, /*with_token=*/false);

  http = app.add_subcommand("http", std::string("Mở HTTP/HTTPS/WebSocket tunnel trên *.") + dep::kDomain +
                                        " tới dịch vụ cục bộ");
  http->add_option("port", v.http_port, "Cổng local đang chạy (VD: 3000, 8080)")->type_name("PORT")->required()->check(kU16);
  http->add_option("--host", v.http_host)->type_name("HOST")->default_str("127.0.0.1");
  o_sub = http->add_option("--subdomain", v.http_subdomain,
                           std::string("Subdomain mong muốn trên *.") + dep::kDomain + " (VD: myapp -> https://myapp." +
                               dep::kDomain + ")");
  o_sub->type_name("SUBDOMAIN");
  o_region = http->add_option("--region", v.http_region, "Vùng Edge (hn | hcm | sg | free)")->type_name("REGION");
  o_pin = http->add_option("--pin", v.http_pin, "Bảo vệ bằng Zero-Trust PIN")->type_name("PIN");
  http->add_option("--inspect-port", v.http_inspect, "Cổng chạy Local HTTP Inspector (mặc định 4040)")
      ->type_name("INSPECT_PORT")->default_str("4040")->check(kU16);
  http->add_flag("--no-inspect", v.http_no_inspect);
  http->add_flag("--insecure-dev-tls", v.http_insecure);
  globals_for(http);

  tcp = app.add_subcommand("tcp", "Mở Raw TCP tunnel (SSH, database, game TCP...)");
  build_raw(tcp, 0);
  udp = app.add_subcommand("udp", "Mở Raw UDP tunnel (Minecraft Bedrock, game server, WireGuard...)");
  build_raw(udp, 1);

  up = app.add_subcommand("up", "Chạy nhiều tunnel cùng lúc từ tệp cấu hình orvantis.toml");
  up->add_option("config", v.up_config)->type_name("CONFIG")->default_str("orvantis.toml");
  up->add_flag("--insecure-dev-tls", v.up_insecure);
  up->add_flag("--allow-config-edge", v.up_allow_edge);
  globals_for(up);

  tray = app.add_subcommand("tray", "Khởi chạy System Tray trên Windows (chạy nền Newt trên Linux/macOS)");
  globals_for(tray);

  priv = app.add_subcommand("private", std::string("Tạo Private Resource cho ứng dụng Pangolin (") +
                                           dep::kPangolinDashboard + ") trên iPhone/Android");
  priv->add_option("destination", v.priv_dest, "Địa chỉ LAN hoặc dải CIDR (VD: 192.168.1.50 hoặc 192.168.1.0/24)")
      ->type_name("DESTINATION")->required();
  o_name = priv->add_option("--name", v.priv_name)->type_name("NAME");
  o_alias = priv->add_option("--alias", v.priv_alias)->type_name("ALIAS");
  priv->add_flag("--cidr", v.priv_cidr);
  o_tcp = priv->add_option("--tcp-ports", v.priv_tcp)->type_name("TCP_PORTS");
  o_udp = priv->add_option("--udp-ports", v.priv_udp)->type_name("UDP_PORTS");
  globals_for(priv);

  service = app.add_subcommand("service", "Cài đặt / gỡ bỏ / kiểm tra dịch vụ chạy nền 24/7 (systemd / launchd / Windows Task)");
  service->require_subcommand(0, 1);
  globals_for(service);
  svc_install = service->add_subcommand("install");
  svc_install->add_option("--config", v.svc_config[0])->type_name("CONFIG")->default_str("orvantis.toml");
  svc_install->add_flag("--dry-run", v.svc_dry[0]);
  globals_for(svc_install);
  svc_uninstall = service->add_subcommand("uninstall");
  svc_uninstall->add_option("--config", v.svc_config[1])->type_name("CONFIG")->default_str("orvantis.toml");
  svc_uninstall->add_flag("--dry-run", v.svc_dry[1]);
  globals_for(svc_uninstall);
  svc_status = service->add_subcommand("status");
  svc_status->add_option("--config", v.svc_config[2])->type_name("CONFIG")->default_str("orvantis.toml");
  globals_for(svc_status);
  svc_help = service->add_subcommand("help", "Print this message or the help of the given subcommand(s)");
  svc_help->add_option("subcommand", v.svc_help_topic)->type_name("COMMAND");

  update = app.add_subcommand("update", "Tự động kiểm tra và cập nhật Orvantis CLI lên phiên bản mới nhất (Windows, macOS, Linux)");
  update->alias("self-update");
  update->add_flag("--check", v.upd_check, "Chỉ kiểm tra phiên bản mới, không ghi đè tệp thực thi");
  update->add_flag("--force", v.upd_force, "Bắt buộc tải lại và cài đè ngay cả khi trùng phiên bản hiện tại");
  update->add_flag("--json", v.upd_json, "Xuất kết quả dạng JSON chuẩn cho AI Agent / script tự động");
  o_base = update->add_option("--base-url", v.upd_base,
                              std::string("Ghi đè máy chủ tải bản cập nhật (mặc định ") + dep::kDownloadUrl + ")");
  o_base->type_name("BASE_URL")->envname("ORVANTIS_UPDATE_URL");
  globals_for(update);

  help = app.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
  help->add_option("subcommand", v.help_topic)->type_name("COMMAND");
}

std::optional<std::string> opt(CLI::Option* o, const std::string& value) {
  if (o == nullptr || o->count() == 0) return std::nullopt;
  return value;
}

std::optional<std::uint16_t> opt_u16(CLI::Option* o, const std::string& value) {
  if (o == nullptr || o->count() == 0) return std::nullopt;
  return parse_u16(value);
}

std::uint16_t u16(const std::string& value) { return parse_u16(value).value_or(0); }

// The deepest subcommand the user named, for usage lines and help.
CLI::App* deepest(CLI::App& app) {
  CLI::App* current = &app;
  for (;;) {
    auto subs = current->get_subcommands();
    if (subs.empty()) return current;
    current = subs.front();
  }
}

// Help of a (sub)command with its full command path in the usage line. Made
// by the formatter itself: App::help would hand over to a selected subcommand,
// and `help` is one.
std::string help_of(const CLI::App* app, CLI::AppFormatMode mode = CLI::AppFormatMode::Normal) {
  std::string path = app->get_name();
  for (const CLI::App* a = app->get_parent(); a != nullptr; a = a->get_parent()) path = a->get_name() + " " + path;
  return app->get_formatter()->make_help(app, path, mode);
}

std::string usage_of(const CLI::App* app) {
  std::string path;
  for (const CLI::App* a = app; a != nullptr; a = a->get_parent()) path = a->get_name() + (path.empty() ? "" : " " + path);
  std::string usage = path + " [OPTIONS]";
  for (const CLI::Option* o : app->get_options([](const CLI::Option* o) { return o->get_positional(); })) {
    const std::string name = o->get_type_name();
    usage += o->get_required() ? " <" + name + ">" : " [" + name + "]";
  }
  if (!app->get_subcommands({}).empty()) usage += " <COMMAND>";
  return usage;
}

// Merges one level's globals over what the upper levels gave (later wins).
void merge_globals(const GlobalValues& g, Cli& cli, std::string& backend) {
  if (auto v = opt(g.opt_control_url, g.control_url)) cli.control_url = v;
  if (auto v = opt(g.opt_edge_addr, g.edge_addr)) cli.edge_addr = v;
  if (auto v = opt(g.opt_token, g.token)) cli.token = v;
  if (auto v = opt(g.opt_creds_file, g.creds_file)) cli.creds_file = platform::path_from_utf8(*v);
  if (auto v = opt(g.opt_backend, g.backend)) backend = *v;
}

CliCommand build_command(Tree& t, CLI::App* sub) {
  auto& v = t.v;
  using namespace command;
  if (sub == t.login) return Login{opt(t.o_login_token, v.login_token)};
  if (sub == t.http)
    return Http{u16(v.http_port), v.http_host, opt(t.o_sub, v.http_subdomain), opt(t.o_region, v.http_region),
                opt(t.o_pin, v.http_pin), u16(v.http_inspect), v.http_no_inspect, v.http_insecure};
  if (sub == t.tcp || sub == t.udp) {
    const int i = sub == t.tcp ? 0 : 1;
    Raw raw{u16(v.raw_port[i]), v.raw_host[i], opt_u16(t.o_raw_public[i], v.raw_public[i]),
            opt(t.o_raw_region[i], v.raw_region[i]), v.raw_insecure[i]};
    if (i == 0) return Tcp{raw};
    return Udp{raw};
  }
  if (sub == t.up) return Up{platform::path_from_utf8(v.up_config), v.up_insecure, v.up_allow_edge};
  if (sub == t.tray) return Tray{};
  if (sub == t.priv)
    return Private{v.priv_dest, opt(t.o_name, v.priv_name), opt(t.o_alias, v.priv_alias), v.priv_cidr,
                   opt(t.o_tcp, v.priv_tcp), opt(t.o_udp, v.priv_udp)};
  if (sub == t.update) return Update{v.upd_check, v.upd_force, v.upd_json, opt(t.o_base, v.upd_base)};
  // service: the action was checked by the caller
  CLI::App* action = t.service->get_subcommands().front();
  if (action == t.svc_install) return Service{ServiceInstall{platform::path_from_utf8(v.svc_config[0]), v.svc_dry[0]}};
  if (action == t.svc_uninstall) return Service{ServiceUninstall{platform::path_from_utf8(v.svc_config[1]), v.svc_dry[1]}};
  return Service{ServiceStatus{platform::path_from_utf8(v.svc_config[2])}};
}

// `help [COMMAND...]`: the help of the named (sub)command, or of `base`.
int print_help_topic(CLI::App* base, const std::vector<std::string>& topic, std::ostream& out, std::ostream& err) {
  CLI::App* target = base;
  for (const auto& name : topic) {
    CLI::App* next = nullptr;
    try {
      next = target->get_subcommand(name);
    } catch (const CLI::OptionNotFound&) {
    }
    if (next == nullptr) {
      err << "error: unrecognized subcommand '" << name << "'\n\nUsage: " << usage_of(target)
          << "\n\nFor more information, try '--help'.\n";
      return 2;
    }
    target = next;
  }
  out << help_of(target);
  return 0;
}

// Every app of the command line: the program and the subcommands it selected.
std::vector<CLI::App*> selected_path(CLI::App& app) {
  std::vector<CLI::App*> path{&app};
  while (!path.back()->get_subcommands().empty()) path.push_back(path.back()->get_subcommands().front());
  return path;
}

// The parser skips an environment variable that is set but empty; here it
// counts like the same empty value on the command line (validation included).
void take_empty_environment(CLI::App& app) {
  for (CLI::App* level : selected_path(app)) {
    for (CLI::Option* o : level->get_options()) {
      const std::string& name = o->get_envname();
      if (name.empty() || o->count() != 0) continue;
      const char* value = std::getenv(name.c_str());
      if (value == nullptr || *value != '\0') continue;
      o->add_result(std::string());
      o->run_callback();
    }
  }
}

// A flag takes no value: "--cidr=false" is refused, as "--cidr false" would be.
std::optional<std::string> flag_with_value(CLI::App& app, const std::vector<std::string>& args) {
  std::vector<CLI::App*> apps{&app};
  for (std::size_t i = 0; i < apps.size(); ++i)
    for (CLI::App* sub : apps[i]->get_subcommands({})) apps.push_back(sub);
  for (const auto& arg : args) {
    if (arg == "--") break;
    const auto equals = arg.find('=');
    if (!arg.starts_with("--") || equals == std::string::npos) continue;
    const std::string name = arg.substr(0, equals);
    for (CLI::App* a : apps) {
      for (CLI::Option* o : a->get_options()) {
        if (o->get_expected_max() != 0 || !o->check_lname(name.substr(2))) continue;
        return "unexpected value '" + arg.substr(equals + 1) + "' for '" + name + "' found; no more were expected";
      }
    }
  }
  return std::nullopt;
}

}  // namespace

ParseOutcome parse_cli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  Tree t;
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    t.app.parse(reversed);
    take_empty_environment(t.app);
  } catch (const CLI::CallForHelp&) {
    out << help_of(deepest(t.app));
    return {std::nullopt, 0};
  } catch (const CLI::CallForAllHelp&) {
    out << help_of(deepest(t.app), CLI::AppFormatMode::All);
    return {std::nullopt, 0};
  } catch (const CLI::CallForVersion& e) {
    out << e.what() << "\n";
    return {std::nullopt, 0};
  } catch (const CLI::ParseError& e) {
    err << "error: " << e.what() << "\n\nUsage: " << usage_of(deepest(t.app))
        << "\n\nFor more information, try '--help'.\n";
    return {std::nullopt, 2};
  }

  if (auto refused = flag_with_value(t.app, args)) {
    err << "error: " << *refused << "\n\nUsage: " << usage_of(deepest(t.app))
        << "\n\nFor more information, try '--help'.\n";
    return {std::nullopt, 2};
  }
  if (*t.help) return {std::nullopt, print_help_topic(&t.app, t.v.help_topic, out, err)};
  if (*t.svc_help) return {std::nullopt, print_help_topic(t.service, t.v.svc_help_topic, out, err)};
  if (*t.service && t.service->get_subcommands().empty()) {
    err << help_of(t.service);
    return {std::nullopt, 2};
  }

  Cli cli;
  std::string backend = "auto";
  merge_globals(t.top, cli, backend);
  CLI::App* sub = t.app.get_subcommands().empty() ? nullptr : t.app.get_subcommands().front();
  for (auto& [level, globals] : t.sub_globals) {
    if (level == sub) merge_globals(*globals, cli, backend);
  }
  if (sub == t.service) {
    CLI::App* action = t.service->get_subcommands().front();
    for (auto& [level, globals] : t.sub_globals)
      if (level == action) merge_globals(*globals, cli, backend);
  }
  cli.backend = backend == "native" ? BackendMode::Native : backend == "pangolin" ? BackendMode::Pangolin : BackendMode::Auto;
  if (sub != nullptr) cli.command = build_command(t, sub);
  return {std::move(cli), 0};
}

}  // namespace orvantis::cli
