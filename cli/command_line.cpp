#include "cli/command_line.hpp"

#include "cli/option_binding.hpp"
#include "platform/text.hpp"

namespace orvantis::cli {

std::optional<std::pair<std::string, std::string>> diagnose_target(std::string_view text) {
  if (auto port = detail::parse_u16(std::string(text))) {
    if (*port == 0) return std::nullopt;
    return std::pair{std::string(defaults::kLocalHost), std::to_string(*port)};
  }
  auto [host, port_text] = text::split_host_port(text);
  auto port = detail::parse_u16(port_text);
  if (host.empty() || !port || *port == 0) return std::nullopt;
  return std::pair{std::move(host), std::move(port_text)};
}

}  // namespace orvantis::cli
