/*
 * Turns the results of diagnose steps into an aligned table for people or one line of JSON for
 * scripts, and judges the clock step from two times. Detail text goes through text::printable for
 * the table, while the JSON relies on its own escaping.
 */
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>

#include "cli/table.hpp"
#include "cli/diagnose.hpp"
#include "platform/text.hpp"

namespace orvantis::cli {
namespace {

using Row = TableRow;

}  // namespace

std::string diagnose_table(const std::vector<DiagnoseStep>& steps) {
  std::vector<Row> rows{{"BƯỚC", "KẾT QUẢ", "THỜI GIAN", "CHI TIẾT"}};
  for (const DiagnoseStep& s : steps)
    rows.push_back({s.step, s.ok ? "OK" : "LỖI", std::to_string(s.ms) + " ms", text::printable(s.detail)});
  return column_table(rows);
}

std::string diagnose_json(const std::vector<DiagnoseStep>& steps) {
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (const DiagnoseStep& s : steps)
    array.push_back({{"step", s.step}, {"ok", s.ok}, {"ms", s.ms}, {"detail", s.detail}});
  // The replace handler swaps invalid UTF-8 for U+FFFD, where the default would throw.
  return array.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

DiagnoseStep clock_step(std::int64_t local, std::int64_t server) {
  const std::int64_t skew = local - server;
  std::string signed_skew = skew > 0 ? "+" : "";
  signed_skew += std::to_string(skew);
  // Exactly 60 s either way still passes: local 1000 and server 940 give "+60" and ok, server 939
  // gives "+61" and fails.
  if (skew > 60 || skew < -60)
    return {"clock", false, 0,
            "đồng hồ hệ thống lệch " + signed_skew +
                " s so với Control Plane (quá 60 s): hãy bật đồng bộ giờ tự động (NTP) rồi thử lại"};
  return {"clock", true, 0, "lệch " + signed_skew + " s so với Control Plane"};
}

}  // namespace orvantis::cli
