#include "service/plan.hpp"

#include <system_error>

#include "platform/atomic_file.hpp"
#include "service/text.hpp"

namespace orvantis::service {
namespace {

namespace fs = std::filesystem;

// Absolute when the file exists; otherwise exactly as the user typed it.
fs::path resolve_config(const fs::path& typed) {
  std::error_code ec;
  fs::path canonical = fs::canonical(typed, ec);
  return ec ? typed : canonical;
}

bool present(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// The error names the path: a folder where the unit should be, say, is
// otherwise only "Directory not empty".
Status remove_file(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
  if (ec) return Error("không xóa được tệp '" + display_text(path) + "': " + platform::os_error(ec).full_text());
  return {};
}

// The token goes to a file of its own, never into the service's files.
Result<std::string> save_token(const std::optional<ServiceToken>& token) {
  if (!token || !token->save) return std::string();
  if (auto written = platform::write_file_atomic(token->file, *token->save, /*owner_only=*/true); !written)
    return std::move(written).error();
  return " Token đã được lưu vào " + display_text(token->file) +
         " (chỉ tài khoản này đọc được); dịch vụ đọc token từ tệp đó, không qua dòng lệnh.";
}

Result<ServiceReport> install(const Layout& layout, bool dry_run, const std::optional<ServiceToken>& token) {
  ServiceReport report{layout.kind, {}, layout.files.front().path, {}};
  if (dry_run) {
    report.message = "Chế độ --dry-run: chưa ghi tệp dịch vụ xuống đĩa.";
    report.preview = layout.files.front().text;
    return report;
  }
  auto saved = save_token(token);
  if (!saved) return std::move(saved).error();
  for (const auto& file : layout.files) {
    if (auto written = platform::write_file_atomic(file.path, file.text, false); !written)
      return std::move(written).error();
  }
  report.message = "Đã tạo tệp cấu hình dịch vụ nền (" + layout.kind + "). " + layout.install_hint + *saved;
  return report;
}

Result<ServiceReport> uninstall(const Layout& layout, bool dry_run) {
  const fs::path& primary = layout.files.front().path;
  const bool found = present(primary);
  if (!dry_run) {
    if (found) {
      if (auto removed = remove_file(primary); !removed) return std::move(removed).error();
    }
    // The companion files are only a convenience; failing to remove one is not an error.
    for (std::size_t i = 1; i < layout.files.size(); ++i) (void)remove_file(layout.files[i].path);
  }
  return ServiceReport{
      layout.kind,
      found ? "Đã gỡ bỏ tệp dịch vụ nền Orvantis." : "Không tìm thấy tệp dịch vụ nền Orvantis nào đang cài đặt.",
      primary,
      {}};
}

ServiceReport status(const Layout& layout) {
  const fs::path& primary = layout.files.front().path;
  return {layout.kind,
          present(primary) ? "Dịch vụ nền Orvantis đã được tạo cấu hình." : "Dịch vụ nền Orvantis chưa được cài đặt.",
          primary,
          {}};
}

}  // namespace

Result<ServiceReport> plan_service(Action action, const fs::path& config_path, bool dry_run,
                                   const std::optional<fs::path>& folder_override, const PlanHooks& hooks,
                                   const std::optional<ServiceToken>& token) {
  // Without a known location, the script relies on the command search path.
  const fs::path executable = hooks.executable ? *hooks.executable : current_executable().value_or("orvantis");
  const fs::path config = resolve_config(config_path);
  if (auto valid = validate_service_path(executable, "binary"); !valid) return std::move(valid).error();
  if (auto valid = validate_service_path(config, "config"); !valid) return std::move(valid).error();

  const Manager manager = hooks.manager.value_or(native_manager());
  const fs::path folder = folder_override ? *folder_override : default_folder(manager);
  const std::string token_file = token ? display_text(token->file) : std::string();
  const Layout layout = layout_for(manager, folder, display_text(executable), display_text(config), token_file);
  switch (action) {
    case Action::Install:
      // The task would start `up` with a file that is not there and fail later,
      // out of sight; say so now. A preview writes nothing and stays allowed.
      if (!dry_run && !present(config)) {
        return Error("Không tìm thấy tệp cấu hình " + display_text(config) +
                     "; dịch vụ nền cần một tệp dự án có sẵn (tạo tệp trước, hoặc chỉ rõ bằng --config).");
      }
      return install(layout, dry_run, token);
    case Action::Uninstall: return uninstall(layout, dry_run);
    case Action::Status: break;
  }
  return status(layout);
}

}  // namespace orvantis::service
