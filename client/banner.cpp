#include "client/banner.hpp"

#include "client/session_log.hpp"
#include "client/utf8.hpp"
#include "platform/console.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"

namespace orvantis::client {
namespace {

// Parentheses select the count-and-character constructor; braces would make a two-character
// string.
const std::string kOuter(64, '=');
const std::string kInner(64, '-');

std::string megabits(std::uint64_t bps) {
  // The input is in bytes per second. Whole millions and the remainder are multiplied by 8
  // separately, so a large value does not overflow 64 bits: 1'250'000 gives 1 * 8 + 250'000 * 8 /
  // 1'000'000 = 8 + 2 = 10. Fractions are dropped, so 100'000 gives 0.
  return std::to_string(bps / 1'000'000 * 8 + bps % 1'000'000 * 8 / 1'000'000);
}

std::string_view protocol_caps(proto::TunnelProtocol p) {
  switch (p) {
    case proto::TunnelProtocol::Http: return "HTTP";
    case proto::TunnelProtocol::Tcp: return "TCP";
    case proto::TunnelProtocol::Udp: return "UDP";
  }
  return "?";
}

}  // namespace

std::string speed_text(std::uint64_t speed_limit_bps) {
  if (speed_limit_bps == 0) return "Không giới hạn";
  return megabits(speed_limit_bps) + " Mbps";
}

std::string connection_banner(const std::string& session_id, const std::string& edge_code,
                              const std::vector<proto::AssignedEndpoint>& endpoints,
                              const std::optional<std::string>& inspector_url) {
  std::string out = "\n" + kOuter + "\n";
  out += "  Orvantis CLI v0.1.0 — KẾT NỐI TRỰC TUYẾN\n";
  out += "  Edge Node  : " + text::printable(edge_code) +
         " (Session: " + text::printable(utf8::take_chars(session_id, 8)) + ")\n";
  if (inspector_url) out += "  Inspector  : " + *inspector_url + "\n";
  out += kInner + "\n";
  for (const auto& e : endpoints) {
    out += "  [" + std::string(protocol_caps(e.protocol)) + "] " + text::printable(e.public_url) + "  -->  " +
           text::printable(e.local_target) + "  (Tốc độ: " + speed_text(e.speed_limit_bps) +
           ", Auth: " + text::printable(e.auth_mode) + ")\n";
  }
  out += kOuter + "\n";
  out += "  Nhấn Ctrl+C để ngắt kết nối.\n";
  return out;
}

// The banner as events: the connection, then one per tunnel with its addresses.
void connection_events(const std::string& session_id, const std::string& edge_code,
                       const std::vector<proto::AssignedEndpoint>& endpoints,
                       const std::optional<std::string>& inspector_url) {
  const std::string_view target = session_log().name();
  if (inspector_url) {
    log::print_event(log::Level::Info, target, "KẾT NỐI TRỰC TUYẾN",
                     {{"edge_code", edge_code}, {"session_id", session_id}, {"inspector_url", *inspector_url}});
  } else {
    log::print_event(log::Level::Info, target, "KẾT NỐI TRỰC TUYẾN",
                     {{"edge_code", edge_code}, {"session_id", session_id}});
  }
  for (const auto& e : endpoints) {
    log::print_event(log::Level::Info, target, "tunnel trực tuyến",
                     {{"tunnel_id", e.tunnel_id},
                      {"protocol", text::ascii_lower(proto::to_string(e.protocol))},
                      {"public_url", e.public_url},
                      {"local_target", e.local_target},
                      {"speed_limit_bps", std::to_string(e.speed_limit_bps)},
                      {"auth_mode", e.auth_mode},
                      {"edge_code", edge_code},
                      {"session_id", session_id}});
  }
}

void print_connection_banner(const std::string& session_id, const std::string& edge_code,
                             const std::vector<proto::AssignedEndpoint>& endpoints,
                             const std::optional<std::string>& inspector_url) {
  if (log::json_output()) {
    connection_events(session_id, edge_code, endpoints, inspector_url);
    return;
  }
  console::out(connection_banner(session_id, edge_code, endpoints, inspector_url));
}

std::string auth_text(const std::string& auth_mode, const config::AccessRules& rules) {
  if (rules.empty()) return auth_mode;
  return auth_mode + " + " + config::access_summary(rules);
}

std::string policy_line(const proto::PolicyUpdate& update) {
  // Suspension takes precedence: the speed limit in the same update is then left out.
  if (update.suspended) {
    return "[Orvantis] CẢNH BÁO: Tunnel " + text::printable(update.tunnel_id) + " đã bị tạm ngưng (" +
           text::printable(update.reason.value_or("hết hạn mức hoặc bị khóa")) + ")\n";
  }
  std::string line = "[Orvantis] Cập nhật chính sách " + text::printable(update.tunnel_id) + ": tốc độ " +
                     megabits(update.speed_limit_bps) + " Mbps";
  // A missing and an empty reason are treated alike, so no empty brackets are printed.
  if (update.reason && !update.reason->empty()) line += " (" + text::printable(*update.reason) + ")";
  return line + "\n";
}

void print_policy(const proto::PolicyUpdate& update) {
  if (!log::json_output()) {
    console::out(policy_line(update));
    return;
  }
  const std::string_view target = session_log().name();
  const std::string reason = update.reason.value_or(std::string());
  if (update.suspended) {
    log::print_event(log::Level::Warn, target, "Tunnel đã bị tạm ngưng",
                     {{"tunnel_id", update.tunnel_id}, {"reason", reason}});
    return;
  }
  log::print_event(log::Level::Info, target, "Cập nhật chính sách",
                   {{"tunnel_id", update.tunnel_id},
                    {"speed_limit_bps", std::to_string(update.speed_limit_bps)},
                    {"reason", reason}});
}

}  // namespace orvantis::client
