#include "cli/tunnel_commands.hpp"

#include <boost/asio/this_coro.hpp>

#include "cli/backend_choice.hpp"
#include "client/session.hpp"
#include "config/project.hpp"
#include "inspector/server.hpp"
#include "pangolin/pangolin_mode.hpp"
#include "platform/interrupt.hpp"

namespace orvantis::cli {
namespace {

namespace asio = boost::asio;

std::string target_of(const std::string& host, std::uint16_t port) { return host + ":" + std::to_string(port); }

// Plain functions, so that no argument copy sits inside a co_await.
asio::awaitable<Status> pangolin_http(const config::ControlAuth& auth, const command::Http& args) {
  return pangolin::run_pangolin_http(auth, target_of(args.host, args.port), args.port, args.subdomain, args.pin);
}

asio::awaitable<Status> pangolin_project(const config::ControlAuth& auth, const config::ProjectConfig& project,
                                         const std::vector<proto::TunnelRequest>& requests) {
  return pangolin::run_pangolin_project(auth, project.tunnels, requests);
}

}  // namespace

asio::awaitable<Status> run_native_tunnels(const config::NativeTarget& target,
                                           const std::vector<proto::TunnelRequest>& requests,
                                           std::optional<std::uint16_t> inspector_port, bool insecure_dev_tls) {
  auto ex = co_await asio::this_coro::executor;
  client::SessionOptions options;
  options.edge.edge_addr = target.edge_addr;
  options.token = target.token;
  options.requests = requests;
  options.edge.insecure_dev_tls = insecure_dev_tls;
  std::optional<inspector::InspectorServer> server;
  if (inspector_port) {
    auto store = std::make_shared<inspector::InspectorStore>();
    auto stats = std::make_shared<inspector::SessionStats>();
    server = inspector::start_inspector(ex, *inspector_port, store, options.shutdown, stats);
    if (server) {
      options.inspector_url = server->url();
      options.recorder = store;
      options.stats = stats;
    }
  }
  InterruptWatcher watcher(ex, "\n[Orvantis] Đang ngắt kết nối an toàn...\n", options.shutdown);
  const platform::Clock clock = platform::Clock::real();
  Status result = co_await client::run_session(std::move(options), clock);
  if (server) server->stop();
  co_return result;
}

asio::awaitable<Status> run_http(const Cli& cli, const command::Http& args, const std::filesystem::path& creds_path) {
  auto auth = config::resolve_control_auth(creds_path, cli.control_url, cli.token);
  if (!auth) co_return auth.error();
  if (!*auth) co_return Error(config::NOT_LOGGED_IN);
  const config::ControlAuth control = **auth;
  const PangolinStatusProbe probe;  // named: no temporaries inside co_await
  auto pangolin =
      co_await resolve_backend(control, cli.backend, cli.edge_addr.has_value(), cli.control_url.has_value(), probe);
  if (!pangolin) co_return pangolin.error();
  if (*pangolin) co_return co_await pangolin_http(control, args);

  auto target = config::resolve_native_target(creds_path, cli.token, cli.edge_addr, args.region);
  if (!target) co_return target.error();
  proto::TunnelRequest request;
  request.protocol = proto::TunnelProtocol::Http;
  request.local_target = target_of(args.host, args.port);
  request.preferred_subdomain = args.subdomain;
  request.pin = args.pin;
  const std::vector<proto::TunnelRequest> requests{request};
  const std::optional<std::uint16_t> inspect = args.no_inspect ? std::nullopt : std::optional(args.inspect_port);
  co_return co_await run_native_tunnels(*target, requests, inspect, args.insecure_dev_tls);
}

asio::awaitable<Status> run_raw(const Cli& cli, const command::Raw& args, proto::TunnelProtocol protocol,
                                const std::filesystem::path& creds_path) {
  // tcp and udp never consult the Control Plane.
  auto target = config::resolve_native_target(creds_path, cli.token, cli.edge_addr, args.region);
  if (!target) co_return target.error();
  proto::TunnelRequest request;
  request.protocol = protocol;
  request.local_target = target_of(args.host, args.port);
  request.preferred_port = args.public_port;
  const std::vector<proto::TunnelRequest> requests{request};
  co_return co_await run_native_tunnels(*target, requests, std::nullopt, args.insecure_dev_tls);
}

Result<std::optional<std::string>> up_edge_option(const Cli& cli, const std::optional<std::string>& project_edge,
                                                  bool allow_config_edge) {
  if (cli.edge_addr) return cli.edge_addr;
  if (!project_edge) return std::optional<std::string>{};
  if (allow_config_edge) return project_edge;
  return Error("Từ chối dùng edge_addr='" + *project_edge +
               "' từ tệp cấu hình để tránh rò rỉ token tới máy chủ không tin cậy. Truyền --allow-config-edge hoặc "
               "--edge-addr để xác nhận.");
}

asio::awaitable<Status> run_up(const Cli& cli, const command::Up& args, const std::filesystem::path& creds_path) {
  auto project = config::load_project_config(args.config);
  if (!project) co_return project.error();
  auto requests = config::project_tunnel_requests(*project);
  if (!requests) co_return requests.error();
  bool all_http = true, any_http = false;
  for (const auto& r : *requests) {
    all_http = all_http && r.protocol == proto::TunnelProtocol::Http;
    any_http = any_http || r.protocol == proto::TunnelProtocol::Http;
  }
  auto auth = config::require_control_auth(creds_path, cli.control_url, cli.token);
  if (!auth) co_return auth.error();
  const config::ControlAuth control = *auth;
  const PangolinStatusProbe probe;  // named: no temporaries inside co_await
  auto pangolin =
      co_await resolve_backend(control, cli.backend, cli.edge_addr.has_value(), cli.control_url.has_value(), probe);
  if (!pangolin) co_return pangolin.error();
  if (*pangolin) {
    auto keep = up_keeps_pangolin(cli.backend, all_http);
    if (!keep) co_return keep.error();
    if (*keep) co_return co_await pangolin_project(control, *project, *requests);
  }

  auto edge = up_edge_option(cli, project->edge_addr, args.allow_config_edge);
  if (!edge) co_return edge.error();
  auto target = config::resolve_native_target(creds_path, cli.token, *edge, project->region);
  if (!target) co_return target.error();
  const std::optional<std::uint16_t> inspect =
      any_http ? std::optional(project->inspect_port.value_or(4040)) : std::nullopt;
  co_return co_await run_native_tunnels(*target, *requests, inspect, args.insecure_dev_tls);
}

}  // namespace orvantis::cli
