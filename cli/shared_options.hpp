#pragma once
// Options that several subcommands take, each defined once: the local
// service (port, target, host), the Edge region, the stop's drain time, the
// local API, the project file, and the local service's and access options.

#include <CLI/CLI.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "config/origin.hpp"

namespace orvantis::cli::detail {

inline constexpr const char* kRegionHelp = "Vùng Edge (hn | hcm | sg | free)";

void add_local_port(CLI::App* sub, std::uint16_t& port, std::string help = {});
// A port as before, or a target with a scheme or a folder (then `port` stays 0).
void add_local_target(CLI::App* sub, std::uint16_t& port, std::optional<config::OriginAddress>& target,
                      std::string help);
CLI::Option* add_local_host(CLI::App* sub, std::string& host);

void add_region(CLI::App* sub, std::optional<std::string>& region, std::string help = {});
void add_insecure_dev_tls(CLI::App* sub, bool& insecure);
void add_drain_timeout(CLI::App* sub, std::uint16_t& seconds);
void add_api_port(CLI::App* sub, std::optional<std::uint16_t>& port);
// `name` is "config" (a positional) or "--config".
void add_config(CLI::App* sub, const std::string& name, std::filesystem::path& config);

CLI::Option* add_proxy_protocol(CLI::App* sub, config::ProxyProtocol& field);
// Who may use the tunnel: passwords and request rates on HTTP only; on UDP
// the address rules alone (a datagram has no connection to count).
enum class AccessOn { Http, Tcp, Udp };
void add_access_options(CLI::App* sub, config::AccessRules& a, AccessOn on);
// `http`'s options about the local service.
void add_origin_options(CLI::App* sub, config::OriginOptions& o);

}  // namespace orvantis::cli::detail
