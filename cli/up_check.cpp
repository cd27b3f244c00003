/*
 * Loads the project file, plans its tunnels, checks the backend choice and prints what would be
 * opened. run_up_check stops at the first step that fails and returns its error, so a report is
 * printed only for a file that passed them all. The report is one string built from the plan and
 * the project side by side: request i is described by tunnel i, so both must keep the same order
 * and length.
 */
#include "cli/up_check.hpp"

#include "cli/table.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "cli/backend_choice.hpp"
#include "platform/console.hpp"
#include "platform/path_text.hpp"
#include "platform/text.hpp"

namespace orvantis::cli {
namespace {

using Row = TableRow;

std::string public_side(const proto::TunnelRequest& request) {
  if (request.protocol == proto::TunnelProtocol::Http) {
    if (request.preferred_subdomain) return *request.preferred_subdomain;
  } else if (request.preferred_port) {
    return "cổng " + std::to_string(*request.preferred_port);
  }
  return "(ngẫu nhiên)";
}

// The stored entry index counts from zero, so entry 0 prints as table 1. Without an entry the key
// stood at the top level of the file.
std::string ignored_line(const config::IgnoredKey& ignored) {
  std::string line =
      ignored.entry ? "  [[tunnels]] thứ " + std::to_string(*ignored.entry + 1) + ": " : "  cấp ngoài cùng: ";
  line += text::printable(ignored.key);
  if (ignored.suggestion) line += " (có lẽ ý bạn là \"" + *ignored.suggestion + "\")";
  return line + "\n";
}

// One line per tunnel with access rules, without any password.
std::string access_lines(const config::ProjectConfig& project, const TunnelPlan& plan) {
  std::string out;
  for (std::size_t i = 0; i < plan.requests.size(); ++i) {
    const auto origin = plan.origins.find(config::origin_key(plan.requests[i].protocol, plan.requests[i].local_target));
    // A plain host:port target without options has no entry in plan.origins, so a failed lookup is
    // normal and means there are no rules to show.
    if (origin == plan.origins.end() || origin->second.options.access.empty()) continue;
    const auto& name = project.tunnels[i].name;
    out += "  " + (name ? text::printable(*name) : "[[tunnels]] thứ " + std::to_string(i + 1)) + ": " +
           config::access_summary(origin->second.options.access) + "\n";
  }
  // An empty result stays empty, so the heading never stands without lines under it.
  return out.empty() ? out : "\nQuy tắc truy cập:\n" + out;
}

}  // namespace

std::string up_check_report(const std::string& file, const config::ProjectConfig& project, const TunnelPlan& plan) {
  std::vector<Row> rows{{"TÊN", "GIAO THỨC", "DỊCH VỤ CỤC BỘ", "SUBDOMAIN/CỔNG"}};
  for (std::size_t i = 0; i < plan.requests.size(); ++i) {
    const proto::TunnelRequest& request = plan.requests[i];
    const auto& name = project.tunnels[i].name;
    rows.push_back({name ? text::printable(*name) : "-", text::ascii_lower(proto::to_string(request.protocol)),
                    text::printable(request.local_target), text::printable(public_side(request))});
  }
  std::string out = "Tệp cấu hình " + text::printable(file) + " hợp lệ: " + std::to_string(plan.requests.size()) +
                    " tunnel sẽ được mở.\n\n" + column_table(rows) + access_lines(project, plan);
  if (!project.ignored.empty()) {
    out += "\nCác khóa sau không được dùng và sẽ bị bỏ qua:\n";
    for (const config::IgnoredKey& ignored : project.ignored) out += ignored_line(ignored);
  }
  return out;
}

Status run_up_check(const Cli& cli, const command::Up& args) {
  // The same steps, in the same order, as `up` before it reads credentials.
  auto project = config::load_project_config(args.config);
  if (!project) return project.error();
  auto plan = project_plan(*project);
  if (!plan) return plan.error();
  // Only a failure matters here; the chosen mode is dropped because nothing is run.
  auto mode = backend_for_origins(cli.backend, !plan->origins.empty());
  if (!mode) return mode.error();
  console::out(up_check_report(platform::path_to_utf8(args.config), *project, *plan));
  return Status{};
}

}  // namespace orvantis::cli
