#pragma once
// Windows passes a child one command-line string; the child's C runtime
// splits it again. This builds that string so that every argument arrives
// unchanged, quotes and backslashes included.

#include <string>
#include <string_view>
#include <vector>

namespace orvantis::platform {

std::string quote_windows_argument(std::string_view arg);
std::string windows_command_line(const std::vector<std::string>& argv);

}  // namespace orvantis::platform
