#pragma once
// The parsed command line: the global options and the chosen subcommand's record.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "cli/defaults.hpp"
#include "config/origin.hpp"
#include "platform/log.hpp"
#include "pangolin/private_resource.hpp"

namespace orvantis::cli {

enum class BackendMode { Auto, Pangolin, Native };

namespace command {
struct Login {
  std::optional<std::string> token;
  bool operator==(const Login&) const = default;
};
struct Http {
  std::uint16_t port = 0;
  std::string host = defaults::kLocalHost;
  std::optional<std::string> subdomain;
  std::optional<std::string> region;
  std::optional<std::string> pin;
  std::uint16_t inspect_port = defaults::kInspectPort;
  bool no_inspect = false;
  bool insecure_dev_tls = false;
  // A target with a scheme or a folder, given in place of the port (which stays 0).
  std::optional<config::OriginAddress> target;
  config::OriginOptions origin;
  std::uint16_t drain_timeout = defaults::kDrainSeconds;  // seconds streams in flight get at a graceful stop
  bool operator==(const Http&) const = default;
};
struct Raw {
  std::uint16_t port = 0;
  std::string host = defaults::kLocalHost;
  std::optional<std::uint16_t> public_port;
  std::optional<std::string> region;
  bool insecure_dev_tls = false;
  std::uint16_t drain_timeout = defaults::kDrainSeconds;
  std::optional<config::OriginAddress> target;  // tcp: "unix:/path" in place of the port
  config::OriginOptions origin;                 // tcp: --proxy-protocol
  std::optional<std::uint16_t> api_port;        // /api/tunnels and /metrics on 127.0.0.1
  bool operator==(const Raw&) const = default;
};
struct Tcp : Raw {};
struct Udp : Raw {};
struct Up {
  std::filesystem::path config = defaults::kProjectFile;
  bool insecure_dev_tls = false;
  bool allow_config_edge = false;
  bool check = false;  // validate the file and list its tunnels, open nothing
  std::optional<std::uint16_t> api_port;
  std::uint16_t drain_timeout = defaults::kDrainSeconds;
  bool operator==(const Up&) const = default;
};
struct Tray {
  bool operator==(const Tray&) const = default;
};
using Private = pangolin::PrivateResource;
struct ServiceInstall {
  std::filesystem::path config = defaults::kProjectFile;
  bool dry_run = false;
  bool operator==(const ServiceInstall&) const = default;
};
struct ServiceUninstall {
  std::filesystem::path config = defaults::kProjectFile;
  bool dry_run = false;
  bool operator==(const ServiceUninstall&) const = default;
};
struct ServiceStatus {
  std::filesystem::path config = defaults::kProjectFile;
  bool operator==(const ServiceStatus&) const = default;
};
using ServiceAction = std::variant<ServiceInstall, ServiceUninstall, ServiceStatus>;
struct Service {
  ServiceAction action;
  bool operator==(const Service&) const = default;
};
struct Update {
  bool check = false;
  bool force = false;
  bool json = false;
  std::optional<std::string> base_url;
  bool operator==(const Update&) const = default;
};
struct HashPassword {
  std::optional<std::string> user;  // printed before the hash as "USER:"
  bool operator==(const HashPassword&) const = default;
};
struct Diagnose {
  std::vector<std::string> targets;  // "3000" or "host:port", each checked by diagnose_target
  std::optional<std::string> region;
  bool insecure_dev_tls = false;
  bool json = false;
  bool operator==(const Diagnose&) const = default;
};
struct Status {
  std::uint16_t api_port = defaults::kInspectPort;  // the running client's inspector or --api-port
  bool json = false;
  bool operator==(const Status&) const = default;
};
}  // namespace command

using CliCommand = std::variant<command::Login, command::Http, command::Tcp, command::Udp, command::Up, command::Tray,
                                command::Private, command::Service, command::Update, command::Diagnose, command::Status,
                                command::HashPassword>;

// A local target of `diagnose`: "3000" is 127.0.0.1:3000, else "host:port"
// with a port of 1 to 65535; nothing when the text is neither.
std::optional<std::pair<std::string, std::string>> diagnose_target(std::string_view text);

struct Cli {
  std::optional<std::string> control_url;
  std::optional<std::string> edge_addr;
  std::optional<std::string> token;
  std::optional<std::filesystem::path> token_file;  // read once at start, into `token`
  std::optional<std::filesystem::path> creds_file;
  std::optional<std::string> proxy;  // --proxy or ORVANTIS_PROXY, checked by net::parse_proxy_setting
  BackendMode backend = BackendMode::Auto;
  log::Format log_format = log::Format::Text;
  std::optional<CliCommand> command;
  bool operator==(const Cli&) const = default;
};

}  // namespace orvantis::cli
