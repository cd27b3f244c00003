#pragma once
// What `orvantis private` asks for: the resource and how visitors reach it.

#include <optional>
#include <string>

namespace orvantis::pangolin {

struct PrivateResource {
  std::string destination;
  std::optional<std::string> name;
  std::optional<std::string> alias;
  bool cidr = false;
  std::optional<std::string> tcp_ports;
  std::optional<std::string> udp_ports;
  bool operator==(const PrivateResource&) const = default;
};

}  // namespace orvantis::pangolin
