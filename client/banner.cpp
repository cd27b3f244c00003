/*
 * Builds the text a session shows its user: the connection banner and the line for a policy
 * change. Both get their speed figure from megabits, the banner through speed_text, which gives
 * zero its own wording. The builders return strings and leave output to the caller;
 * print_connection_banner alone writes to the console.
 */
#include "client/banner.hpp"

#include "client/utf8.hpp"
#include "platform/console.hpp"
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

void print_connection_banner(const std::string& session_id, const std::string& edge_code,
                             const std::vector<proto::AssignedEndpoint>& endpoints,
                             const std::optional<std::string>& inspector_url) {
  console::out(connection_banner(session_id, edge_code, endpoints, inspector_url));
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

}  // namespace orvantis::client
