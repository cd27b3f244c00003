#include "cli/shared_options.hpp"

#include <utility>

#include "cli/option_binding.hpp"
#include "config/oidc.hpp"
#include "platform/path_text.hpp"

namespace orvantis::cli::detail {
namespace {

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

Result<std::filesystem::path> parse_ca_file(std::string_view text) { return config::parse_file_path(text, {}); }

// The sign-in in front of the tunnel (the client secret never on the command line).
void add_oidc_options(CLI::App* sub, config::OidcOptions& o) {
  bind_parsed(sub, "--oidc-issuer", o.issuer, config::parse_oidc_issuer,
              "Đăng nhập OpenID Connect trước khi vào tunnel: URL của nhà cung cấp (issuer)")
      ->type_name("URL");
  bind_parsed(sub, "--oidc-client-id", o.client_id, config::parse_oidc_client_id, "Client id OIDC của tunnel")
      ->type_name("ID");
  bind_parsed(sub, "--oidc-client-secret-file", o.client_secret_file, parse_ca_file,
              "Tệp chứa client secret OIDC (hoặc biến " + std::string(config::kSecretVariable) + ")")
      ->type_name("FILE");
  bind_list(sub, "--oidc-allow-email", o.allow_email, config::parse_email_pattern,
            "Email được phép vào (ten@example.vn hoặc *@example.vn), lặp lại được")
      ->type_name("PATTERN");
  bind_parsed(sub, "--oidc-scopes", o.scopes, config::parse_oidc_scopes,
              "Scope OIDC yêu cầu (mặc định \"" + std::string(config::kDefaultScopes) + "\")")
      ->type_name("SCOPES");
}

}  // namespace

void add_local_port(CLI::App* sub, std::uint16_t& port, std::string help) {
  bind_value(sub, "port", port, as_u16, std::move(help))->type_name("PORT")->required()->check(kU16);
}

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
  return bind_value(sub, "--host", host, as_text)->type_name("HOST")->default_str(host);
}

void add_region(CLI::App* sub, std::optional<std::string>& region, std::string help) {
  bind_value(sub, "--region", region, as_text, std::move(help))->type_name("REGION");
}

void add_insecure_dev_tls(CLI::App* sub, bool& insecure) { sub->add_flag("--insecure-dev-tls", insecure); }

void add_drain_timeout(CLI::App* sub, std::uint16_t& seconds) {
  bind_u16_default(sub, "--drain-timeout", seconds,
                   "Khi dừng (Ctrl+C, SIGTERM): số giây chờ các kết nối đang chạy hoàn tất (mặc định ")
      ->type_name("SECS");
}

void add_api_port(CLI::App* sub, std::optional<std::uint16_t>& port) {
  bind_value(sub, "--api-port", port, as_u16,
             "Phục vụ /api/tunnels và /metrics trên 127.0.0.1 tại cổng này (0 = cổng tự chọn; mặc định tắt)")
      ->type_name("API_PORT")
      ->check(kU16);
}

void add_config(CLI::App* sub, const std::string& name, std::filesystem::path& config) {
  bind_value(sub, name, config, as_path)->type_name("CONFIG")->default_str(platform::path_to_utf8(config));
}

CLI::Option* add_proxy_protocol(CLI::App* sub, config::ProxyProtocol& field) {
  return bind_parsed(sub, "--proxy-protocol", field, config::parse_proxy_protocol,
                     "Gửi PROXY protocol (v1 hoặc v2) tới dịch vụ cục bộ", "{v1,v2}")
      ->type_name("PROXY_PROTOCOL");
}

void add_access_options(CLI::App* sub, config::AccessRules& a, AccessOn on) {
  const bool http = on == AccessOn::Http;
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
  if (on == AccessOn::Udp) return;
  bind_parsed(sub, "--max-conns-per-ip", a.max_conns_per_ip, config::parse_conn_limit,
              "Số kết nối đồng thời tối đa của mỗi địa chỉ khách")
      ->type_name("N");
  if (http) {
    bind_parsed(sub, "--rate-limit", a.rate_limit, config::parse_rate_limit,
                "Số yêu cầu HTTP tối đa của mỗi địa chỉ khách (N/s hoặc N/m); quá mức nhận 429")
        ->type_name("RATE");
  }
}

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
  add_access_options(sub, o.access, AccessOn::Http);
  add_oidc_options(sub, o.oidc);
}

}  // namespace orvantis::cli::detail
