#pragma once
// `http`, `tcp`, `udp` and `up`: build the tunnel requests and run a native
// session (or hand `http` / `up` to the Pangolin mode when chosen).

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cli/command_line.hpp"
#include "config/credentials.hpp"
#include "config/origin.hpp"
#include "client/session_options.hpp"
#include "config/project.hpp"
#include "platform/error.hpp"
#include "proto/control.hpp"

namespace orvantis::cli {

// What a tunnel command asks of the session: its requests, and the origins
// other than a plain host:port without options, by config::origin_key.
struct TunnelPlan {
  std::vector<proto::TunnelRequest> requests;
  std::map<std::string, config::Origin> origins;
};

// A folder target must be an existing folder; the command line's folders and
// sockets are made absolute.
Result<TunnelPlan> http_plan(const command::Http& args);
Result<TunnelPlan> raw_plan(const command::Raw& args, proto::TunnelProtocol protocol);
Result<TunnelPlan> project_plan(const config::ProjectConfig& project);

// One warning line per origin whose certificate goes unchecked (--origin-insecure).
void warn_insecure_origins(const std::map<std::string, config::Origin>& origins);

boost::asio::awaitable<Status> run_http(const Cli& cli, const command::Http& args,
                                        const std::filesystem::path& creds_path);
boost::asio::awaitable<Status> run_raw(const Cli& cli, const command::Raw& args, proto::TunnelProtocol protocol,
                                       const std::filesystem::path& creds_path);
boost::asio::awaitable<Status> run_up(const Cli& cli, const command::Up& args, const std::filesystem::path& creds_path);

// The local HTTP servers of a tunnel command, each on when it has a port: the
// inspector (page, records and API) and the API alone (`--api-port`).
struct LocalServers {
  std::optional<std::uint16_t> inspector;
  std::optional<std::uint16_t> api;
};

// How the session runs: the dev Edge's TLS, and the drain at a graceful stop.
// `up` also reloads its file: on SIGHUP and POST /api/reload (`reload`), into `updates`.
struct RunSettings {
  bool insecure_dev_tls = false;
  std::chrono::seconds drain_timeout{10};
  std::shared_ptr<client::TunnelUpdates> updates;
  std::function<Result<std::string>()> reload;
};

boost::asio::awaitable<Status> run_native_tunnels(const config::NativeTarget& target, const TunnelPlan& plan,
                                                  LocalServers servers, RunSettings settings);

// The project's edge_addr is honoured only when the user confirms it.
Result<std::optional<std::string>> up_edge_option(const Cli& cli, const std::optional<std::string>& project_edge,
                                                  bool allow_config_edge);

}  // namespace orvantis::cli
