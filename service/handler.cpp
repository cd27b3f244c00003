#include "service/handler.hpp"

#include "platform/console.hpp"
#include "service/text.hpp"

namespace orvantis::service {
namespace {

struct Request {
  Action action;
  std::filesystem::path config;
  bool dry_run;
};

Request to_request(const cli::command::ServiceAction& action) {
  struct Visitor {
    Request operator()(const cli::command::ServiceInstall& a) const { return {Action::Install, a.config, a.dry_run}; }
    Request operator()(const cli::command::ServiceUninstall& a) const {
      return {Action::Uninstall, a.config, a.dry_run};
    }
    Request operator()(const cli::command::ServiceStatus& a) const { return {Action::Status, a.config, false}; }
  };
  return std::visit(Visitor{}, action);
}

}  // namespace

std::string format_report(const ServiceReport& report, bool dry_run) {
  std::string text = "[" + report.kind + "] " + report.message + "\nĐường dẫn: " + display_text(report.path) + "\n";
  if (dry_run && report.preview) text += "--- Nội dung xem trước ---\n" + *report.preview + "\n";
  return text;
}

Status run_service_command(const cli::command::Service& command) {
  const Request request = to_request(command.action);
  auto report = plan_service(request.action, request.config, request.dry_run, std::nullopt);
  if (!report) return std::move(report).error();
  console::out(format_report(*report, request.dry_run));
  return {};
}

}  // namespace orvantis::service
