/*
 * Plans a service action and prints its report on the console; when planning fails, no report is
 * printed and the error goes to the caller.
 */
#include "service/handler.hpp"

#include "platform/console.hpp"
#include "service/text.hpp"

namespace orvantis::service {

std::string format_report(const ServiceReport& report, bool dry_run) {
  std::string text = "[" + report.kind + "] " + report.message + "\nĐường dẫn: " + display_text(report.path) + "\n";
  // Both conditions matter: only an install dry run fills the preview.
  if (dry_run && report.preview) text += "--- Nội dung xem trước ---\n" + *report.preview + "\n";
  return text;
}

Status run_service_command(const ServiceRequest& request) {
  auto report = plan_service(request.action, request.config, request.dry_run, std::nullopt);
  if (!report) return std::move(report).error();
  console::out(format_report(*report, request.dry_run));
  return {};
}

}  // namespace orvantis::service
