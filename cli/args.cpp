#include "cli/args.hpp"

#include <CLI/CLI.hpp>

#include <cstdlib>
#include <ostream>

#include "config/deployment.hpp"
#include "net/proxy.hpp"
#include "platform/text.hpp"
#include "platform/path_text.hpp"

namespace orvantis::cli {
namespace {

namespace dep = deployment;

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

// u16 values are decimal only (no hex or octal forms), 0 to 65535.
std::optional<std::uint16_t> parse_u16(const std::string& value) { return text::parse_decimal_u16(value); }

const CLI::Validator kU16(
    [](std::string& value) -> std::string {
      if (parse_u16(value)) return {};
      return "'" + value + "' is not in 0..=65535";
    },
    "", "u16");

const CLI::Validator kProxyUrl(
    [](std::string& value) -> std::string {
      auto setting = net::parse_proxy_setting(value);
      return setting ? std::string() : setting.error();
    },
    "", "proxy");

void add_globals(CLI::App& app, GlobalValues& g, bool with_env, bool with_token) {
  auto env = [&](CLI::Option* o, const char* name) {
    if (with_env) o->envname(name);
    return o;
  };
  g.opt_control_url =
      env(app.add_option("--control-url", g.control_url,
                         std::string("Control Plane URL (mặc định ") + dep::kControlUrl + ", ghi đè credentials.toml)"),
          "ORVANTIS_CONTROL_URL");
  g.opt_control_url->type_name("CONTROL_URL");
  g.opt_edge_addr = env(
      app.add_option("--edge-addr", g.edge_addr,
                     std::string("Địa chỉ Edge Node host:port (mặc định ") + dep::kEdgeHanoi + ", ghi đè --region)"),
      "ORVANTIS_EDGE_ADDR");
  g.opt_edge_addr->type_name("EDGE_ADDR");
  if (with_token) {
    g.opt_token = env(app.add_option("--token", g.token, "API Token (ghi đè credentials.toml)"), "ORVANTIS_TOKEN");
    g.opt_token->type_name("TOKEN");
  }
  g.opt_token_file =
      env(app.add_option("--token-file", g.token_file,
                         "Đọc API Token từ tệp này (một dòng; thay cho --token, không lộ trên dòng lệnh)"),
          "ORVANTIS_TOKEN_FILE");
  g.opt_token_file->type_name("TOKEN_FILE");
  g.opt_creds_file = env(app.add_option("--creds-file", g.creds_file, "Đường dẫn tệp lưu credentials.toml tùy chọn"),
                         "ORVANTIS_CREDS_FILE");
  g.opt_creds_file->type_name("CREDS_FILE");
  g.opt_backend =
      env(app.add_option("--backend", g.backend, "Chế độ tầng truyền tải dữ liệu (auto | pangolin | native)"),
          "ORVANTIS_BACKEND");
  g.opt_backend->type_name("BACKEND")->check(CLI::IsMember({"auto", "pangolin", "native"}));
  if (with_env) g.opt_backend->default_str("auto");
  g.opt_log_format = env(
      app.add_option("--log-format", g.log_format, "Định dạng dòng nhật ký (text | json: mỗi dòng một đối tượng JSON)"),
      "ORVANTIS_LOG_FORMAT");
  g.opt_log_format->type_name("LOG_FORMAT")->check(CLI::IsMember({"text", "json"}));
  if (with_env) g.opt_log_format->default_str("text");
  g.opt_proxy = env(app.add_option("--proxy", g.proxy,
                                   "Proxy cho mọi kết nối ra ngoài: http://, https://, socks5://, socks5h://HOST:PORT "
                                   "(có thể kèm USER:PASS@) hoặc none; mặc định theo https_proxy, HTTPS_PROXY, "
                                   "all_proxy, ALL_PROXY và no_proxy"),
                    "ORVANTIS_PROXY");
  g.opt_proxy->type_name("PROXY")->check(kProxyUrl);
}

// An option whose value goes straight into a command's field, through `convert`.
template <class Field, class Convert>
CLI::Option* bind_value(CLI::App* app, const std::string& name, Field& field, Convert convert, std::string help = {}) {
  return app->add_option_function<std::string>(
      name, [&field, convert](const std::string& value) { field = convert(value); }, std::move(help));
}

std::string as_text(const std::string& value) { return value; }
std::uint16_t as_u16(const std::string& value) { return parse_u16(value).value_or(0); }  // checked by kU16
std::filesystem::path as_path(const std::string& value) { return platform::path_from_utf8(value); }

// A check by one of config's parsers: its error text is the usage error.
// `choices` ("{v1,v2}") follows the value's name in the help.
template <class Parse>
CLI::Validator parsed_by(Parse parse, std::string choices = {}) {
  return CLI::Validator(
      [parse](std::string& value) -> std::string {
        auto result = parse(value);
        return result ? std::string() : result.error().message();
      },
      std::move(choices), "");
}

// An option read by one of config's parsers.
template <class Field, class Parse>
CLI::Option* bind_parsed(CLI::App* app, const std::string& name, Field& field, Parse parse, std::string help,
                         std::string choices = {}) {
  auto value = [parse](const std::string& text) { return *parse(text); };  // checked first
  return bind_value(app, name, field, value, std::move(help))->check(parsed_by(parse, std::move(choices)));
}

// A repeatable option, one value each time, read by one of config's parsers.
template <class Item, class Parse>
CLI::Option* bind_list(CLI::App* app, const std::string& name, std::vector<Item>& field, Parse parse,
                       std::string help) {
  auto values = [&field, parse](const std::vector<std::string>& texts) {
    for (const std::string& text : texts) field.push_back(*parse(text));  // checked first
  };
  return app->add_option_function<std::vector<std::string>>(name, values, std::move(help))
      ->expected(1)
      ->allow_extra_args(false)  // one value each time: the next word is the port or an option
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
      ->check(parsed_by(parse));
}

// Options that several subcommands take, each defined once.
void add_local_port(CLI::App* sub, std::uint16_t& port, std::string help = {}) {
  bind_value(sub, "port", port, as_u16, std::move(help))->type_name("PORT")->required()->check(kU16);
}

// A port as before, or a target with a scheme or a folder; a text that is
// neither keeps the port's message.
const CLI::Validator kLocalTarget(
    [](std::string& value) -> std::string {
      if (parse_u16(value)) return {};
      auto target = config::parse_origin_target(value, {});
      if (!target) return "'" + value + "' is not in 0..=65535";
      return target->ok() ? std::string() : target->error().message();
    },
    "", "local target");

void add_local_target(CLI::App* sub, std::uint16_t& port, std::optional<config::OriginAddress>& target,
                      std::string help) {
  auto take = [&port, &target](const std::string& value) {
    if (auto number = parse_u16(value)) {
      port = *number;
    } else if (auto address = config::parse_origin_target(value, {}); address && address->ok()) {
      target = **address;
    }
  };
  sub->add_option_function<std::string>("port", take, std::move(help))
      ->type_name("PORT")
      ->required()
      ->check(kLocalTarget);
}

CLI::Option* add_local_host(CLI::App* sub, std::string& host) {
  return bind_value(sub, "--host", host, as_text)->type_name("HOST")->default_str("127.0.0.1");
}

Result<std::filesystem::path> parse_ca_file(std::string_view text) { return config::parse_file_path(text, {}); }

CLI::Option* add_proxy_protocol(CLI::App* sub, config::ProxyProtocol& field) {
  return bind_parsed(sub, "--proxy-protocol", field, config::parse_proxy_protocol,
                     "Gửi PROXY protocol (v1 hoặc v2) tới dịch vụ cục bộ", "{v1,v2}")
      ->type_name("PROXY_PROTOCOL");
}

// Who may use the tunnel: passwords and request rates on HTTP only.
void add_access_options(CLI::App* sub, config::AccessRules& a, bool http) {
  if (http) {
    bind_list(sub, "--basic-auth", a.basic_auth, config::parse_basic_auth,
              "Yêu cầu mật khẩu HTTP Basic (USER:PASSWORD hoặc USER:mã băm từ `orvantis hash-password`), lặp lại "
              "được")
        ->type_name("USER:PASSWORD");
  }
  bind_list(sub, "--allow-cidr", a.allow_cidr, config::parse_cidr,
            "Chỉ cho phép khách từ dải địa chỉ này (IPv4/IPv6, VD: 203.0.113.0/24), lặp lại được")
      ->type_name("CIDR");
  bind_list(sub, "--deny-cidr", a.deny_cidr, config::parse_cidr,
            "Chặn khách từ dải địa chỉ này (thắng --allow-cidr), lặp lại được")
      ->type_name("CIDR");
  bind_parsed(sub, "--max-conns-per-ip", a.max_conns_per_ip, config::parse_conn_limit,
              "Số kết nối đồng thời tối đa của mỗi địa chỉ khách")
      ->type_name("N");
  if (http) {
    bind_parsed(sub, "--rate-limit", a.rate_limit, config::parse_rate_limit,
                "Số yêu cầu HTTP tối đa của mỗi địa chỉ khách (N/s hoặc N/m); quá mức nhận 429")
        ->type_name("RATE");
  }
}

// The sign-in in front of the tunnel (the client secret never on the command line).
void add_oidc_options(CLI::App* sub, config::OidcOptions& o) {
  bind_parsed(sub, "--oidc-issuer", o.issuer, config::parse_oidc_issuer,
              "Đăng nhập OpenID Connect trước khi vào tunnel: URL của nhà cung cấp (issuer)")
      ->type_name("URL");
  bind_parsed(sub, "--oidc-client-id", o.client_id, config::parse_oidc_client_id, "Client id OIDC của tunnel")
      ->type_name("ID");
  bind_parsed(sub, "--oidc-client-secret-file", o.client_secret_file, parse_ca_file,
              "Tệp chứa client secret OIDC (hoặc biến ORVANTIS_OIDC_CLIENT_SECRET)")
      ->type_name("FILE");
  bind_list(sub, "--oidc-allow-email", o.allow_email, config::parse_email_pattern,
            "Email được phép vào (ten@example.vn hoặc *@example.vn), lặp lại được")
      ->type_name("PATTERN");
  bind_parsed(sub, "--oidc-scopes", o.scopes, config::parse_oidc_scopes,
              "Scope OIDC yêu cầu (mặc định \"openid email\")")
      ->type_name("SCOPES");
}

// `http`'s options about the local service.
void add_origin_options(CLI::App* sub, config::OriginOptions& o) {
  bind_parsed(sub, "--host-header", o.host_header, config::parse_host_header,
              "Tiêu đề Host gửi tới dịch vụ cục bộ (rewrite = host:port của dịch vụ, hoặc một giá trị)")
      ->type_name("HOST_HEADER");
  bind_parsed(sub, "--origin-ca", o.tls.ca_file, parse_ca_file, "Tệp CA (PEM) kiểm tra chứng chỉ của dịch vụ https://")
      ->type_name("CA_FILE");
  bind_parsed(sub, "--origin-server-name", o.tls.server_name, config::parse_server_name,
              "Tên máy chủ (SNI) khi kiểm tra chứng chỉ của dịch vụ https://")
      ->type_name("SERVER_NAME");
  sub->add_flag("--origin-insecure", o.tls.insecure, "Không kiểm tra chứng chỉ của dịch vụ https://");
  bind_list(sub, "--request-header-add", o.request_header_add, config::parse_header_line,
            "Thêm tiêu đề vào yêu cầu gửi tới dịch vụ (VD: \"X-Env: dev\"), lặp lại được")
      ->type_name("HEADER");
  bind_list(sub, "--request-header-remove", o.request_header_remove, config::parse_header_name,
            "Bỏ tiêu đề khỏi yêu cầu gửi tới dịch vụ, lặp lại được")
      ->type_name("NAME");
  bind_list(sub, "--response-header-add", o.response_header_add, config::parse_header_line,
            "Thêm tiêu đề vào phản hồi trả cho khách, lặp lại được")
      ->type_name("HEADER");
  bind_list(sub, "--response-header-remove", o.response_header_remove, config::parse_header_name,
            "Bỏ tiêu đề khỏi phản hồi trả cho khách, lặp lại được")
      ->type_name("NAME");
  sub->add_flag("--forwarded-headers", o.forwarded_headers,
                "Thêm X-Forwarded-For/-Proto/-Host và Forwarded theo địa chỉ của khách");
  add_proxy_protocol(sub, o.proxy_protocol);
  sub->add_flag("--file-listing", o.file_listing, "Liệt kê tệp khi thư mục không có index.html (thư mục tĩnh)");
  add_access_options(sub, o.access, true);
  add_oidc_options(sub, o.oidc);
}

void add_region(CLI::App* sub, std::optional<std::string>& region, std::string help = {}) {
  bind_value(sub, "--region", region, as_text, std::move(help))->type_name("REGION");
}

void add_insecure_dev_tls(CLI::App* sub, bool& insecure) { sub->add_flag("--insecure-dev-tls", insecure); }

void add_drain_timeout(CLI::App* sub, std::uint16_t& seconds) {
  bind_value(sub, "--drain-timeout", seconds, as_u16,
             "Khi dừng (Ctrl+C, SIGTERM): số giây chờ các kết nối đang chạy hoàn tất (mặc định 10)")
      ->type_name("SECS")
      ->default_str("10")
      ->check(kU16);
}

void add_api_port(CLI::App* sub, std::optional<std::uint16_t>& port) {
  bind_value(sub, "--api-port", port, as_u16,
             "Phục vụ /api/tunnels và /metrics trên 127.0.0.1 tại cổng này (0 = cổng tự chọn; mặc định tắt)")
      ->type_name("API_PORT")
      ->check(kU16);
}

// `name` is "config" (a positional) or "--config".
void add_config(CLI::App* sub, const std::string& name, std::filesystem::path& config) {
  bind_value(sub, name, config, as_path)->type_name("CONFIG")->default_str("orvantis.toml");
}

// `help [COMMAND...]` under `parent`.
CLI::App* add_help(CLI::App& parent, std::vector<std::string>& topic) {
  CLI::App* help = parent.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
  help->add_option("subcommand", topic)->type_name("COMMAND");
  return help;
}

// The command line's definition; each subcommand's options write into its
// command record, which is what parsing returns. One builder per subcommand,
// called in the order the help lists them.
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

  GlobalValues& globals_for(CLI::App* sub, bool with_token = true) {
    sub_globals.emplace_back(sub, std::make_unique<GlobalValues>());
    add_globals(*sub, *sub_globals.back().second, false, with_token);
    return *sub_globals.back().second;
  }

  Tree();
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
  add_region(http, http_cmd.region, "Vùng Edge (hn | hcm | sg | free)");
  bind_value(http, "--pin", http_cmd.pin, as_text, "Bảo vệ bằng Zero-Trust PIN")->type_name("PIN");
  bind_value(http, "--inspect-port", http_cmd.inspect_port, as_u16, "Cổng chạy Local HTTP Inspector (mặc định 4040)")
      ->type_name("INSPECT_PORT")
      ->default_str("4040")
      ->check(kU16);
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
  if (is_tcp) add_access_options(sub, raw.origin.access, false);
  add_api_port(sub, raw.api_port);
  globals_for(sub);
  return sub;
}

void Tree::add_up() {
  up = app.add_subcommand("up", "Chạy nhiều tunnel cùng lúc từ tệp cấu hình orvantis.toml");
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

const CLI::Validator kDiagnoseTarget(
    [](std::string& value) -> std::string {
      if (diagnose_target(value)) return {};
      return "'" + value + "' is not a port (1..=65535) or host:port";
    },
    "", "target");

void Tree::add_diagnose() {
  diagnose = app.add_subcommand(
      "diagnose", "Kiểm tra từng bước kết nối (proxy, DNS, TCP, TLS, Edge, Control Plane, đồng hồ, dịch vụ cục bộ)");
  diagnose->add_option("target", diagnose_cmd.targets, "Dịch vụ cục bộ cần thử kết nối TCP (VD: 3000 hoặc host:port)")
      ->type_name("TARGET")
      ->check(kDiagnoseTarget);
  add_region(diagnose, diagnose_cmd.region, "Vùng Edge (hn | hcm | sg | free)");
  add_insecure_dev_tls(diagnose, diagnose_cmd.insecure_dev_tls);
  diagnose->add_flag("--json", diagnose_cmd.json, "Xuất kết quả dạng JSON (mảng {step, ok, ms, detail})");
  globals_for(diagnose);
}

void Tree::add_status() {
  status = app.add_subcommand(
      "status", "Xem Orvantis đang chạy: tunnel, phiên, Edge, độ trễ, kết nối và dữ liệu (qua API cục bộ)");
  bind_value(status, "--api-port", run_status_cmd.api_port, as_u16,
             "Cổng API cục bộ của tiến trình đang chạy (Inspector hoặc --api-port; mặc định 4040)")
      ->type_name("API_PORT")
      ->default_str("4040")
      ->check(kU16);
  status->add_flag("--json", run_status_cmd.json, "Xuất kết quả dạng JSON");
  globals_for(status);
}

void Tree::add_hash_password() {
  hash = app.add_subcommand(
      "hash-password", "Đọc mật khẩu từ đầu vào chuẩn và in mã băm (PBKDF2) để ghi vào basic_auth của orvantis.toml");
  bind_value(hash, "user", hash_cmd.user, as_text, "Tên người dùng, in kèm trước mã băm (USER:...)")->type_name("USER");
  globals_for(hash);
}

std::optional<std::string> opt(CLI::Option* o, const std::string& value) {
  if (o == nullptr || o->count() == 0) return std::nullopt;
  return value;
}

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
  for (const CLI::App* a = app->get_parent(); a != nullptr; a = a->get_parent()) path.insert(0, a->get_name() + " ");
  return app->get_formatter()->make_help(app, path, mode);
}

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

// Merges one level's globals over what the upper levels gave (later wins).
void merge_globals(const GlobalValues& g, Cli& cli, std::string& backend) {
  if (auto v = opt(g.opt_log_format, g.log_format))
    cli.log_format = *v == "json" ? log::Format::Json : log::Format::Text;
  if (auto v = opt(g.opt_control_url, g.control_url)) cli.control_url = v;
  if (auto v = opt(g.opt_edge_addr, g.edge_addr)) cli.edge_addr = v;
  if (auto v = opt(g.opt_token, g.token)) cli.token = v;
  if (auto v = opt(g.opt_token_file, g.token_file)) cli.token_file = platform::path_from_utf8(*v);
  if (auto v = opt(g.opt_creds_file, g.creds_file)) cli.creds_file = platform::path_from_utf8(*v);
  if (auto v = opt(g.opt_backend, g.backend)) backend = *v;
  if (auto v = opt(g.opt_proxy, g.proxy)) cli.proxy = v;
}

CliCommand build_command(const Tree& t, CLI::App* sub) {
  using namespace command;
  if (sub == t.login) return t.login_cmd;
  if (sub == t.http) return t.http_cmd;
  if (sub == t.tcp) return t.tcp_cmd;
  if (sub == t.udp) return t.udp_cmd;
  if (sub == t.up) return t.up_cmd;
  if (sub == t.tray) return Tray{};
  if (sub == t.priv) return t.priv_cmd;
  if (sub == t.update) return t.update_cmd;
  if (sub == t.diagnose) return t.diagnose_cmd;
  if (sub == t.status) return t.run_status_cmd;
  if (sub == t.hash) return t.hash_cmd;
  // service: the action was checked by the caller
  CLI::App* action = t.service->get_subcommands().front();
  if (action == t.svc_install) return Service{t.install_cmd};
  if (action == t.svc_uninstall) return Service{t.uninstall_cmd};
  return Service{t.status_cmd};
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

// Whether `name` ("--help", "-V") names a flag of `option`.
bool names_flag(const CLI::Option& option, const std::string& name) {
  if (option.get_expected_max() != 0) return false;
  if (name.starts_with("--")) return option.check_lname(name.substr(2));
  return name.size() == 2 && option.check_sname(name.substr(1));
}

// A flag takes no value: "--cidr=false" is refused, as "--cidr false" would
// be; so are "--help=x" and "-V=1", which would otherwise print and succeed.
std::optional<std::string> flag_with_value(CLI::App& app, const std::vector<std::string>& args) {
  std::vector<CLI::App*> apps{&app};
  for (std::size_t i = 0; i < apps.size(); ++i)
    for (CLI::App* sub : apps[i]->get_subcommands({})) apps.push_back(sub);
  for (const auto& arg : args) {
    if (arg == "--") break;
    const auto equals = arg.find('=');
    if (!arg.starts_with("-") || equals == std::string::npos) continue;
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

// What the command line says about one tunnel's local service that does not fit together.
std::optional<std::string> origin_fault(proto::TunnelProtocol protocol,
                                        const std::optional<config::OriginAddress>& target, const CLI::Option* host,
                                        const config::OriginOptions& options) {
  if (target && host->count() > 0)
    return "--host chỉ dùng khi mục tiêu là một cổng; hãy ghi host vào mục tiêu (VD: https://192.168.1.10:8443)";
  const config::Origin origin{target.value_or(config::OriginAddress{}), options};
  if (auto fits = config::check_origin(protocol, origin); !fits) return fits.error().message();
  return std::nullopt;
}

std::optional<std::string> origin_fault(const Tree& t, const CLI::App* sub) {
  if (sub == t.http)
    return origin_fault(proto::TunnelProtocol::Http, t.http_cmd.target, t.http_host, t.http_cmd.origin);
  if (sub == t.tcp) return origin_fault(proto::TunnelProtocol::Tcp, t.tcp_cmd.target, t.tcp_host, t.tcp_cmd.origin);
  return std::nullopt;
}

bool token_on_command_line(const std::vector<std::string>& args) {
  for (const auto& arg : args) {
    if (arg == "--") return false;
    if (arg == "--token" || arg.starts_with("--token=")) return true;
  }
  return false;
}

// The usage error of a refused argument, exit code 2.
ParseOutcome usage_error(CLI::App& app, const std::string& what, std::ostream& err) {
  err << "error: " << what << "\n\nUsage: " << usage_of(deepest(app)) << "\n\nFor more information, try '--help'.\n";
  return {std::nullopt, 2};
}

}  // namespace

std::optional<std::pair<std::string, std::string>> diagnose_target(std::string_view text) {
  if (auto port = parse_u16(std::string(text))) {
    if (*port == 0) return std::nullopt;
    return std::pair{std::string("127.0.0.1"), std::to_string(*port)};
  }
  auto [host, port_text] = text::split_host_port(text);
  auto port = parse_u16(port_text);
  if (host.empty() || !port || *port == 0) return std::nullopt;
  return std::pair{std::move(host), std::move(port_text)};
}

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
  cli.backend = backend == "native"     ? BackendMode::Native
                : backend == "pangolin" ? BackendMode::Pangolin
                                        : BackendMode::Auto;
  // The token file beats ORVANTIS_TOKEN; only --token itself beats the file.
  if (cli.token_file && !token_on_command_line(args)) cli.token.reset();
  if (auto fault = origin_fault(t, sub)) return usage_error(t.app, *fault, err);
  if (sub != nullptr) cli.command = build_command(t, sub);
  return {std::move(cli), 0};
}

}  // namespace orvantis::cli
