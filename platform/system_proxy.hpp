#pragma once
// The user's own proxy settings of the system, where it keeps them (Windows:
// HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings). Elsewhere
// there are none: the environment variables are the only source.

#include <optional>
#include <string>

namespace orvantis::platform {

struct SystemProxy {
  bool enabled = false;  // ProxyEnable
  std::string server;    // ProxyServer: "host:port" or "https=host:port;http=..."
  std::string bypass;    // ProxyOverride: "a.example;*.b.example;<local>"
};

// nullopt where the system has no such settings or none are stored.
std::optional<SystemProxy> read_system_proxy();

}  // namespace orvantis::platform
