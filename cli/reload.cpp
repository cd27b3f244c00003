#include "cli/reload.hpp"

#include <algorithm>
#include <set>

#include "platform/console.hpp"
#include "platform/log.hpp"
#include "platform/path_text.hpp"

namespace orvantis::cli {
namespace {

const log::Target& reload_log() {
  static const log::Target target("orvantis_cli::reload");
  return target;
}

std::size_t missing_from(const std::vector<proto::TunnelRequest>& from, const std::vector<proto::TunnelRequest>& in) {
  return static_cast<std::size_t>(std::count_if(
      from.begin(), from.end(), [&](const auto& r) { return std::find(in.begin(), in.end(), r) == in.end(); }));
}

std::size_t changed_origins(const std::map<std::string, config::Origin>& a,
                            const std::map<std::string, config::Origin>& b) {
  std::set<std::string> targets;
  for (const auto& [target, origin] : a) targets.insert(target);
  for (const auto& [target, origin] : b) targets.insert(target);
  return static_cast<std::size_t>(std::count_if(targets.begin(), targets.end(), [&](const std::string& t) {
    const auto x = a.find(t), y = b.find(t);
    if (x == a.end() || y == b.end()) return true;
    return !(x->second == y->second);
  }));
}

// Whether any tunnel's sign-in differs: the sign-ins are made once, at start.
bool sign_ins_differ(const std::map<std::string, config::Origin>& a, const std::map<std::string, config::Origin>& b) {
  auto oidc_of = [](const std::map<std::string, config::Origin>& origins, const std::string& target) {
    const auto it = origins.find(target);
    return it == origins.end() ? config::OidcOptions{} : it->second.options.oidc;
  };
  std::set<std::string> targets;
  for (const auto& [target, origin] : a) targets.insert(target);
  for (const auto& [target, origin] : b) targets.insert(target);
  return std::any_of(targets.begin(), targets.end(),
                     [&](const std::string& t) { return !(oidc_of(a, t) == oidc_of(b, t)); });
}

}  // namespace

std::string reload_summary(const client::TunnelSet& running, const client::TunnelSet& loaded) {
  if (running.requests != loaded.requests) {
    return "thêm " + std::to_string(missing_from(loaded.requests, running.requests)) + ", bỏ " +
           std::to_string(missing_from(running.requests, loaded.requests)) +
           " tunnel; mở kết nối mới tới Edge (kết nối cũ đóng khi kết nối mới đã sẵn sàng)";
  }
  if (running.origins != loaded.origins) {
    return "đổi cài đặt dịch vụ cục bộ của " + std::to_string(changed_origins(running.origins, loaded.origins)) +
           " tunnel; áp dụng cho kết nối mới, giữ phiên hiện tại";
  }
  return {};
}

ProjectReload::ProjectReload(std::filesystem::path config, client::TunnelSet running, Reader read)
    : config_(std::move(config)), read_(std::move(read)),
      updates_(std::make_shared<client::TunnelUpdates>(std::make_shared<const client::TunnelSet>(std::move(running)))) {
}

Result<std::string> ProjectReload::reload() {
  std::lock_guard lock(mutex_);
  const std::string file = platform::path_to_utf8(config_);
  auto read = read_();
  if (!read) {
    reload_log().error("không tải lại được " + file + "; giữ cấu hình đang chạy",
                       {{"error", read.error().full_text()}});
    return std::move(read).error();
  }
  client::TunnelSet loaded = std::move(*read);
  const auto running = updates_->get();
  if (sign_ins_differ(running->origins, loaded.origins)) {
    Error refused("đổi cài đặt đăng nhập OIDC (oidc_*) cần khởi động lại orvantis");
    reload_log().error("không tải lại được " + file + "; giữ cấu hình đang chạy", {{"error", refused.message()}});
    return refused;
  }
  std::string summary = reload_summary(*running, loaded);
  if (summary.empty()) summary = "không có thay đổi";
  const std::string line = "Đã đọc lại " + file + ": " + summary + ".";
  console::out("[Orvantis] " + line + "\n");
  if (*running != loaded) {
    updates_->set(std::make_shared<const client::TunnelSet>(std::move(loaded)));
  }
  return line;
}

}  // namespace orvantis::cli
