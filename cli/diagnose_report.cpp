#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>

#include "cli/diagnose.hpp"
#include "platform/text.hpp"

namespace orvantis::cli {
namespace {

using Row = std::array<std::string, 4>;

// Columns line up by characters, not bytes: the headings are Vietnamese.
std::size_t width(const std::string& text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

}  // namespace

std::string diagnose_table(const std::vector<DiagnoseStep>& steps) {
  std::vector<Row> rows{{"BƯỚC", "KẾT QUẢ", "THỜI GIAN", "CHI TIẾT"}};
  for (const DiagnoseStep& s : steps)
    rows.push_back({s.step, s.ok ? "OK" : "LỖI", std::to_string(s.ms) + " ms", text::printable(s.detail)});
  std::array<std::size_t, 4> widths{};
  for (const Row& row : rows)
    for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], width(row[i]));
  std::string out;
  for (const Row& row : rows) {
    out += "  " + row[0];
    for (std::size_t i = 1; i < row.size(); ++i) out.append(widths[i - 1] - width(row[i - 1]) + 2, ' ') += row[i];
    out += "\n";
  }
  return out;
}

std::string diagnose_json(const std::vector<DiagnoseStep>& steps) {
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (const DiagnoseStep& s : steps)
    array.push_back({{"step", s.step}, {"ok", s.ok}, {"ms", s.ms}, {"detail", s.detail}});
  return array.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

DiagnoseStep clock_step(std::int64_t local, std::int64_t server) {
  const std::int64_t skew = local - server;
  std::string signed_skew = skew > 0 ? "+" : "";
  signed_skew += std::to_string(skew);
  if (skew > 60 || skew < -60)
    return {"clock", false, 0,
            "đồng hồ hệ thống lệch " + signed_skew +
                " s so với Control Plane (quá 60 s): hãy bật đồng bộ giờ tự động (NTP) rồi thử lại"};
  return {"clock", true, 0, "lệch " + signed_skew + " s so với Control Plane"};
}

}  // namespace orvantis::cli
