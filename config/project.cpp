#include "config/project.hpp"

#include "config/toml_util.hpp"
#include "platform/text.hpp"
#include "platform/path_text.hpp"

namespace orvantis::config {
namespace {

template <class T>
bool take(Result<T> result, T& out, Error& error) {
  if (!result) {
    error = std::move(result).error();
    return false;
  }
  out = std::move(*result);
  return true;
}

Result<TunnelConfigEntry> parse_entry(const toml::table& t) {
  TunnelConfigEntry e;
  Error error;
  if (t.contains("public_port") && t.contains("preferred_port")) return Error("duplicate field `public_port`");
  const char* port_key = t.contains("preferred_port") ? "preferred_port" : "public_port";
  const bool ok = take(detail::optional_string(t, "name"), e.name, error) &&
                  take(detail::required_string(t, "protocol"), e.protocol, error) &&
                  take(detail::optional_string(t, "local_host"), e.local_host, error) &&
                  take(detail::optional_u16(t, "local_port"), e.local_port, error) &&
                  take(detail::optional_string(t, "local_target"), e.local_target, error) &&
                  take(detail::optional_string(t, "subdomain"), e.subdomain, error) &&
                  take(detail::optional_u16(t, port_key), e.public_port, error) &&
                  take(detail::optional_string(t, "pin"), e.pin, error) &&
                  take(detail::optional_string(t, "tunnel_id"), e.tunnel_id, error);
  if (!ok) return error;
  return e;
}

const char* const kHostPortHint = "' (yêu cầu định dạng host:port, ví dụ '127.0.0.1:3000')";

}  // namespace

Result<ProjectConfig> parse_project_config(const std::string& text) {
  auto parsed = detail::parse_toml(text);
  if (!parsed) return std::move(parsed).error();
  const toml::table& root = *parsed;
  ProjectConfig config;
  Error error;
  if (!take(detail::optional_string(root, "region"), config.region, error) ||
      !take(detail::optional_string(root, "edge_addr"), config.edge_addr, error) ||
      !take(detail::optional_u16(root, "inspect_port"), config.inspect_port, error))
    return error;
  if (const toml::node* node = root.get("tunnels")) {
    const toml::array* list = node->as_array();
    if (list == nullptr) return Error("invalid type for key `tunnels`: expected an array of tables");
    for (const toml::node& item : *list) {
      const toml::table* table = item.as_table();
      if (table == nullptr) return Error("invalid type for key `tunnels`: expected an array of tables");
      auto entry = parse_entry(*table);
      if (!entry) return std::move(entry).error();
      config.tunnels.push_back(std::move(*entry));
    }
  }
  return config;
}

Result<ProjectConfig> load_project_config(const std::filesystem::path& path_as_typed) {
  auto text = detail::read_file(path_as_typed);
  if (!text)
    return Error("không đọc được file cấu hình '" + platform::path_to_utf8(path_as_typed) +
                 "': " + text.error().message());
  auto config = parse_project_config(*text);
  if (!config) return config;
  if (config->tunnels.empty()) return Error("file cấu hình orvantis.toml không có mục [[tunnels]] nào");
  return config;
}

std::optional<proto::TunnelProtocol> parse_tunnel_protocol(std::string_view text) {
  const std::string value = text::ascii_lower(text::trim_space(text));
  if (value == "http" || value == "https") return proto::TunnelProtocol::Http;
  if (value == "tcp") return proto::TunnelProtocol::Tcp;
  if (value == "udp") return proto::TunnelProtocol::Udp;
  return std::nullopt;
}

Result<std::string> entry_local_target(const TunnelConfigEntry& entry) {
  if (entry.local_port) {
    return entry.local_host.value_or("127.0.0.1") + ":" + std::to_string(*entry.local_port);
  }
  if (!entry.local_target) return Error("mục [[tunnels]] thiếu local_port (ví dụ local_port = 3000)");
  const std::string& raw = *entry.local_target;
  const std::string_view target = text::trim_space(raw);
  const text::ColonSplit parts = text::split_at_last_colon(target);
  if (!parts.after) return Error("local_target không hợp lệ '" + raw + kHostPortHint);
  const std::string_view host = text::trim_space(parts.before);
  if (host.empty()) return Error("local_target thiếu host '" + raw + kHostPortHint);
  const auto port = text::parse_decimal_u16(text::trim_space(*parts.after));
  if (!port || *port == 0) return Error("cổng trong local_target không hợp lệ '" + raw + "' (phải từ 1 đến 65535)");
  return std::string(host) + ":" + std::to_string(*port);
}

Result<std::vector<proto::TunnelRequest>> project_tunnel_requests(const ProjectConfig& config) {
  std::vector<proto::TunnelRequest> requests;
  for (const auto& entry : config.tunnels) {
    const auto protocol = parse_tunnel_protocol(entry.protocol);
    if (!protocol) return Error("giao thức không hợp lệ '" + entry.protocol + "' (chỉ hỗ trợ http, tcp, udp)");
    auto target = entry_local_target(entry);
    if (!target) return std::move(target).error();
    proto::TunnelRequest request;
    request.tunnel_id = entry.tunnel_id;
    request.protocol = *protocol;
    request.local_target = std::move(*target);
    request.preferred_subdomain = entry.subdomain;
    request.preferred_port = entry.public_port;
    request.pin = entry.pin;
    requests.push_back(std::move(request));
  }
  return requests;
}

}  // namespace orvantis::config
