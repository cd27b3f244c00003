#pragma once
// The column tables that `diagnose` and `up --check` print.

#include <array>
#include <string>
#include <vector>

namespace orvantis::cli {

using TableRow = std::array<std::string, 4>;

// Each row on a line, two spaces in front and between columns, the columns
// aligned by their width in characters (UTF-8), the last one unpadded.
std::string column_table(const std::vector<TableRow>& rows);

}  // namespace orvantis::cli
