/*
 * Carries one service action from request to printed text: the token source is worked out first,
 * plan_service does the file work, and its report is formatted for the console. Install and
 * uninstall both find the saved token through saved_token_path, so a change there moves both
 * together. A planning error returns before the token is removed or anything is printed.
 */
#include "service/handler.hpp"

#include "platform/console.hpp"
#include "service/text.hpp"

namespace orvantis::service {

std::string format_report(const ServiceReport& report, bool dry_run) {
  std::string text = "[" + report.kind + "] " + report.message + "\nĐường dẫn: " + display_text(report.path) + "\n";
  if (dry_run && report.preview) text += "--- Nội dung xem trước ---\n" + *report.preview + "\n";
  return text;
}

std::filesystem::path saved_token_path(const std::filesystem::path& creds_path) {
  return creds_path.parent_path() / "service-token";
}

namespace {

// The service's token source: the user's own token file, else the token saved beside the credentials.
std::optional<ServiceToken> service_token(const ServiceRequest& request) {
  // Uninstall and status use only the layout's paths and name, so they need no token argument in
  // the rendered text.
  if (request.action != Action::Install) return std::nullopt;
  if (request.token_file) {
    std::error_code ec;
    // A service may start in another folder, where a relative name would point elsewhere.
    const std::filesystem::path absolute = std::filesystem::absolute(*request.token_file, ec);
    return ServiceToken{ec ? *request.token_file : absolute, std::nullopt};
  }
  if (!request.token) return std::nullopt;
  std::error_code ec;
  const std::filesystem::path file = saved_token_path(request.creds_path);
  const std::filesystem::path absolute = std::filesystem::absolute(file, ec);
  return ServiceToken{ec ? file : absolute, request.token};
}

}  // namespace

Status run_service_command(const ServiceRequest& request) {
  auto report = plan_service(request.action, request.config, request.dry_run, std::nullopt, {}, service_token(request));
  if (!report) return std::move(report).error();
  // A failed plan has already returned, so the token stays while the service file is still there.
  if (request.action == Action::Uninstall && !request.dry_run) {
    std::error_code ignored;  // a token saved by install goes with the service
    std::filesystem::remove(saved_token_path(request.creds_path), ignored);
  }
  console::out(format_report(*report, request.dry_run));
  return {};
}

}  // namespace orvantis::service
