#include "pangolin/newt_carried.hpp"
#include "pangolin/pangolin_mode.hpp"
#include "platform/console.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"

namespace orvantis::pangolin {
namespace {

// Changes a-z only, whatever the locale: "http" becomes "HTTP", and the bytes of multi-byte UTF-8
// characters stay as they are.
std::string upper(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

constexpr std::string_view kTarget = "orvantis_cli::pangolin";
const std::string kOuter(64, '=');
const std::string kInner(64, '-');

}  // namespace

std::string pangolin_banner(const control::NewtGrant& grant, const std::vector<control::TunnelInfo>& tunnels) {
  std::string out = "\n" + kOuter + "\n";
  out += "  Orvantis CLI v0.1.0 — PANGOLIN (Newt v" + std::string(NEWT_VERSION) + ")\n";
  out += "  Endpoint   : " + text::printable(grant.endpoint) + "\n";
  out += "  Site       : " + text::printable(grant.nice_id) + " (" + text::printable(grant.wildcard_domain) + ")\n";
  out += kInner + "\n";
  // With no tunnels the inner rule is followed directly by the closing outer one.
  for (const auto& t : tunnels) {
    // An empty auth_mode is shown as "none".
    out += "  [" + text::printable(upper(t.protocol)) + "] " + text::printable(t.public_url) + "  -->  " +
           text::printable(t.local_target) +
           "  (Auth: " + (t.auth_mode.empty() ? std::string("none") : text::printable(t.auth_mode)) + ")\n";
  }
  out += kOuter + "\n";
  out += "  Nhấn Ctrl+C để ngắt kết nối.\n";
  return out;
}

std::string private_banner(const control::PrivateResourceInfo& r, const control::NewtGrant& grant) {
  std::string out = "\n" + kOuter + "\n";
  out += "  Orvantis Private Resource — Pangolin Mobile (Newt v" + std::string(NEWT_VERSION) + ")\n";
  out += "  Tên tài nguyên : " + text::printable(r.name) + " (" + text::printable(r.nice_id) + ")\n";
  out += "  Chế độ         : " + text::printable(r.mode) + "\n";
  out += "  Đích LAN/CIDR  : " + text::printable(r.destination) + "\n";
  // Without an alias the whole line is left out, not shown blank.
  if (r.alias) out += "  Tên miền nội bộ: " + text::printable(*r.alias) + "\n";
  out += "  Cổng mở        : TCP [" + text::printable(r.tcp_ports) + "] · UDP [" + text::printable(r.udp_ports) + "]\n";
  out += "  Endpoint       : " + text::printable(grant.endpoint) + "\n";
  out += kOuter + "\n";
  out += "  Nhấn Ctrl+C để ngắt kết nối.\n";
  return out;
}

void print_pangolin_banner(const control::NewtGrant& grant, const std::vector<control::TunnelInfo>& tunnels) {
  if (!log::json_output()) {
    console::out(pangolin_banner(grant, tunnels));
    return;
  }
  log::print_event(log::Level::Info, kTarget, "PANGOLIN",
                   {{"endpoint", grant.endpoint},
                    {"nice_id", grant.nice_id},
                    {"wildcard_domain", grant.wildcard_domain},
                    {"newt_version", std::string(NEWT_VERSION)}});
  for (const auto& t : tunnels)
    log::print_event(log::Level::Info, kTarget, "tunnel trực tuyến",
                     {{"tunnel_id", t.id},
                      {"protocol", t.protocol},
                      {"public_url", t.public_url},
                      {"local_target", t.local_target},
                      {"auth_mode", t.auth_mode.empty() ? "none" : t.auth_mode}});
}

void print_private_banner(const control::PrivateResourceInfo& r, const control::NewtGrant& grant) {
  if (!log::json_output()) {
    console::out(private_banner(r, grant));
    return;
  }
  log::print_event(log::Level::Info, kTarget, "Private Resource",
                   {{"name", r.name},
                    {"nice_id", r.nice_id},
                    {"mode", r.mode},
                    {"destination", r.destination},
                    {"alias", r.alias.value_or(std::string())},
                    {"tcp_ports", r.tcp_ports},
                    {"udp_ports", r.udp_ports},
                    {"endpoint", grant.endpoint},
                    {"newt_version", std::string(NEWT_VERSION)}});
}

}  // namespace orvantis::pangolin
