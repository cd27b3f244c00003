#pragma once
// Console output. Every write is flushed at once so that services and log
// collectors reading a pipe or file see each line live.

#include <string_view>

namespace orvantis::console {

void out(std::string_view text);
void err(std::string_view text);

}  // namespace orvantis::console
