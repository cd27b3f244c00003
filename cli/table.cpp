/*
 * Lays out four-column rows in two passes: the first finds the widest cell of each column, the
 * second pads the cells to it.
 */
#include "cli/table.hpp"

#include <algorithm>

namespace orvantis::cli {
namespace {

// Characters, not bytes: continuation bytes of UTF-8 take no column.
std::size_t width(const std::string& text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

}  // namespace

std::string column_table(const std::vector<TableRow>& rows) {
  std::array<std::size_t, 4> widths{};
  for (const TableRow& row : rows)
    for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], width(row[i]));
  std::string out;
  for (const TableRow& row : rows) {
    out += "  " + row[0];
    // The gap is written before the next cell: a 3-character cell in a column of width 7 gets 7 -
    // 3 + 2 = 6 spaces.
    for (std::size_t i = 1; i < row.size(); ++i) out.append(widths[i - 1] - width(row[i - 1]) + 2, ' ') += row[i];
    out += "\n";
  }
  return out;
}

}  // namespace orvantis::cli
