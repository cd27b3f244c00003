#include "cli/tunnel_commands.hpp"

#include <boost/asio/this_coro.hpp>

#include <system_error>

#include "cli/backend_choice.hpp"
#include "cli/defaults.hpp"
#include "cli/reload.hpp"
#include "cli/sign_in.hpp"
#include "net/proxy.hpp"
#include "client/session.hpp"
#include "inspector/server.hpp"
#include "pangolin/pangolin_mode.hpp"
#include "platform/console.hpp"
#include "platform/hangup.hpp"
#include "platform/interrupt.hpp"
#include "platform/log.hpp"
#include "platform/path_text.hpp"
#include "platform/text.hpp"

namespace orvantis::cli {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using config::OriginKind;

const log::Target& tunnel_log() {
  static const log::Target target("orvantis_cli::tunnel");
  return target;
}

std::string target_of(const std::string& host, std::uint16_t port) { return host + ":" + std::to_string(port); }

Status check_folder(const fs::path& path) {
  // With ec the lookup does not throw; a failure shows in the returned status, which the two tests
  // below read. Links are followed, so a link to a folder passes.
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  const std::string text = platform::path_to_utf8(path);
  if (!fs::exists(status)) return Error("không tìm thấy thư mục '" + text + "'");
  if (!fs::is_directory(status)) return Error("'" + text + "' không phải là thư mục");
  return Status{};
}

Status check_folders(const std::map<std::string, config::Origin>& origins) {
  for (const auto& [target, origin] : origins) {
    if (origin.address.kind != OriginKind::Folder) continue;
    if (auto found = check_folder(origin.address.path); !found) return found;
  }
  return Status{};
}

// The command line's folders and sockets, made absolute: the Edge and the
// banner show where they are.
Result<config::OriginAddress> absolute_address(config::OriginAddress address) {
  if (address.kind == OriginKind::Unix || address.kind == OriginKind::Folder) {
    std::error_code ec;
    const fs::path path = fs::absolute(address.path, ec);
    if (ec) return Error("không đọc được đường dẫn '" + platform::path_to_utf8(address.path) + "': " + ec.message());
    address.path = path.lexically_normal();
  }
  return address;
}

// single_plan leaves plain origins out of the map, so a non-empty map tells run_http that the
// tunnel needs more than a host and a port.
bool is_plain(const config::Origin& origin) {
  return origin.address.kind == OriginKind::Tcp && origin.options == config::OriginOptions{};
}

// One tunnel of the command line: `target`, else `host` and `port` as before.
Result<TunnelPlan> single_plan(proto::TunnelRequest request, const std::optional<config::OriginAddress>& target,
                               const std::string& host, std::uint16_t port, const config::OriginOptions& options) {
  config::Origin origin{{}, options};
  if (target) {
    auto address = absolute_address(*target);
    if (!address) return std::move(address).error();
    origin.address = std::move(*address);
    request.local_target = config::origin_target_text(origin.address);
  } else {
    request.local_target = target_of(host, port);
    auto [bare_host, port_text] = text::split_host_port(request.local_target);
    origin.address = {OriginKind::Tcp, std::move(bare_host), std::move(port_text), {}};
  }
  if (auto fits = config::check_origin(request.protocol, origin); !fits) return fits.error();
  TunnelPlan plan;
  if (!is_plain(origin))
    plan.origins.emplace(config::origin_key(request.protocol, request.local_target), std::move(origin));
  plan.requests.push_back(std::move(request));
  if (auto found = check_folders(plan.origins); !found) return found.error();
  return plan;
}

template <class Args>
RunSettings run_settings(const Args& args) {
  return {args.insecure_dev_tls, std::chrono::seconds(args.drain_timeout), nullptr, nullptr};
}

// Plain functions, so that no argument copy sits inside a co_await.
asio::awaitable<Status> pangolin_http(const config::ControlAuth& auth, const command::Http& args,
                                      const proto::TunnelRequest& request) {
  // Only a plain origin gets here: a port, or an http:// target without options.
  const std::uint16_t port = args.target ? text::parse_decimal_u16(args.target->port).value_or(0) : args.port;
  // Returns the task unawaited; run_http keeps auth and request in its frame until it ends. A
  // target port that does not parse is passed as 0.
  return pangolin::run_pangolin_http(auth, request.local_target, port, args.subdomain, args.pin);
}

asio::awaitable<Status> pangolin_project(const config::ControlAuth& auth, const config::ProjectConfig& project,
                                         const std::vector<proto::TunnelRequest>& requests) {
  return pangolin::run_pangolin_project(auth, project.tunnels, requests);
}

}  // namespace

void warn_insecure_origins(const std::map<std::string, config::Origin>& origins) {
  for (const auto& [target, origin] : origins)
    if (origin.options.tls.insecure) tunnel_log().warn("không kiểm tra chứng chỉ của dịch vụ cục bộ " + target);
}

Result<TunnelPlan> http_plan(const command::Http& args) {
  proto::TunnelRequest request;
  request.protocol = proto::TunnelProtocol::Http;
  request.preferred_subdomain = args.subdomain;
  request.pin = args.pin;
  return single_plan(std::move(request), args.target, args.host, args.port, args.origin);
}

Result<TunnelPlan> raw_plan(const command::Raw& args, proto::TunnelProtocol protocol) {
  proto::TunnelRequest request;
  request.protocol = protocol;
  request.preferred_port = args.public_port;
  return single_plan(std::move(request), args.target, args.host, args.port, args.origin);
}

Result<TunnelPlan> project_plan(const config::ProjectConfig& project) {
  auto requests = config::project_tunnel_requests(project);
  if (!requests) return std::move(requests).error();
  auto origins = config::project_origins(project);
  if (!origins) return std::move(origins).error();
  if (auto found = check_folders(*origins); !found) return found.error();
  return TunnelPlan{std::move(*requests), std::move(*origins)};
}

namespace {

// The servers that are on, started before the session so that the banner can
// name the inspector.
struct Started {
  std::optional<inspector::InspectorServer> inspector, api;
  void stop() {
    if (inspector) inspector->stop();
    if (api) api->stop();
  }
};

Started start_servers(const asio::any_io_executor& ex, const LocalServers& servers, client::SessionOptions& options) {
  Started started;
  if (!servers.inspector && !servers.api) return started;
  auto stats = std::make_shared<inspector::SessionStats>();
  bool http = false, udp = false;
  for (const auto& r : options.requests) {
    http = http || r.protocol == proto::TunnelProtocol::Http;
    udp = udp || r.protocol == proto::TunnelProtocol::Udp;
  }
  stats->set_protocols(http, udp);
  stats->set_edge_addr(options.edge.edge_addr);
  if (servers.inspector) {
    auto store = std::make_shared<inspector::InspectorStore>();
    started.inspector = inspector::start_inspector(ex, *servers.inspector, store, options.shutdown, stats);
    if (started.inspector) {
      options.inspector_url = started.inspector->url();
      options.recorder = store;
      options.stats = stats;
    }
  }
  if (servers.api) {
    started.api = inspector::start_api_server(ex, *servers.api, options.shutdown, stats);
    if (started.api) {
      const std::string url = started.api->url();
      log::print_notice("orvantis_cli::inspector", "[Orvantis] API cục bộ: " + url + "/api/tunnels và /metrics\n",
                        {{"url", url}});
      options.stats = stats;
    }
  }
  return started;
}

}  // namespace

asio::awaitable<Status> run_native_tunnels(const config::NativeTarget& target, const TunnelPlan& plan,
                                           LocalServers servers, RunSettings settings) {
  auto ex = co_await asio::this_coro::executor;
  client::SessionOptions options;
  options.edge.edge_addr = target.edge_addr;
  options.token = target.token;
  options.requests = plan.requests;
  options.origins = plan.origins;
  options.edge.insecure_dev_tls = settings.insecure_dev_tls;
  options.drain_timeout = settings.drain_timeout;
  options.updates = settings.updates;
  warn_insecure_origins(plan.origins);  // before anything connects
  auto sign_ins = co_await start_sign_ins(plan.origins);
  if (!sign_ins) co_return sign_ins.error();
  options.sign_ins = std::move(*sign_ins);
  Started started = start_servers(ex, servers, options);
  if (options.stats && settings.reload) options.stats->set_reload(settings.reload);
  std::optional<HangupWatcher> hangups;
  if (settings.reload) hangups.emplace(ex, [reload = settings.reload] { (void)reload(); });
  InterruptWatcher watcher(ex, "\n[Orvantis] Đang ngắt kết nối an toàn...\n", options.shutdown, options.hurry);
  const auto network = platform::NetworkWatch::start(ex);
  options.network = network->changes();
  const platform::Clock clock = platform::Clock::real();
  Status result = co_await client::run_session(std::move(options), clock);
  network->stop();
  started.stop();
  co_return result;
}

asio::awaitable<Status> run_http(const Cli& cli, const command::Http& args, const std::filesystem::path& creds_path) {
  auto plan = http_plan(args);
  if (!plan) co_return plan.error();
  auto mode = backend_for_origins(cli.backend, !plan->origins.empty());
  if (!mode) co_return mode.error();
  auto auth = config::resolve_control_auth(creds_path, cli.control_url, cli.token);
  if (!auth) co_return auth.error();
  if (!*auth) co_return Error(config::NOT_LOGGED_IN);
  const config::ControlAuth control = **auth;
  const PangolinStatusProbe probe;  // named: no temporaries inside co_await
  auto pangolin =
      co_await resolve_backend(control, *mode, cli.edge_addr.has_value(), cli.control_url.has_value(), probe);
  if (!pangolin) co_return pangolin.error();
  if (*pangolin) co_return co_await pangolin_http(control, args, plan->requests.front());

  auto target = config::resolve_native_target(creds_path, cli.token, cli.edge_addr, args.region);
  if (!target) co_return target.error();
  const LocalServers servers{args.no_inspect ? std::nullopt : std::optional(args.inspect_port), std::nullopt};
  co_return co_await run_native_tunnels(*target, *plan, servers, run_settings(args));
}

asio::awaitable<Status> run_raw(const Cli& cli, const command::Raw& args, proto::TunnelProtocol protocol,
                                const std::filesystem::path& creds_path) {
  // tcp and udp never consult the Control Plane.
  auto plan = raw_plan(args, protocol);
  if (!plan) co_return plan.error();
  auto target = config::resolve_native_target(creds_path, cli.token, cli.edge_addr, args.region);
  if (!target) co_return target.error();
  const LocalServers servers{std::nullopt, args.api_port};
  co_return co_await run_native_tunnels(*target, *plan, servers, run_settings(args));
}

// The command line wins over the project file. An empty value is a success and leaves the address
// to resolve_native_target; a project address without allow_config_edge is an error, because the
// token would go to that host.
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
  // The file's proxy counts when neither --proxy nor ORVANTIS_PROXY gave one (checked when read).
  if (!cli.proxy && project->proxy) net::set_process_proxy_setting(*net::parse_proxy_setting(*project->proxy));
  auto plan = project_plan(*project);
  if (!plan) co_return plan.error();
  auto mode = backend_for_origins(cli.backend, !plan->origins.empty());
  if (!mode) co_return mode.error();
  bool all_http = true, any_http = false;
  for (const auto& r : plan->requests) {
    all_http = all_http && r.protocol == proto::TunnelProtocol::Http;
    any_http = any_http || r.protocol == proto::TunnelProtocol::Http;
  }
  auto auth = config::require_control_auth(creds_path, cli.control_url, cli.token);
  if (!auth) co_return auth.error();
  const config::ControlAuth control = *auth;
  const PangolinStatusProbe probe;  // named: no temporaries inside co_await
  auto pangolin =
      co_await resolve_backend(control, *mode, cli.edge_addr.has_value(), cli.control_url.has_value(), probe);
  if (!pangolin) co_return pangolin.error();
  if (*pangolin) {
    auto keep = up_keeps_pangolin(*mode, all_http);
    if (!keep) co_return keep.error();
    if (*keep) co_return co_await pangolin_project(control, *project, plan->requests);
  }

  auto edge = up_edge_option(cli, project->edge_addr, args.allow_config_edge);
  if (!edge) co_return edge.error();
  auto target = config::resolve_native_target(creds_path, cli.token, *edge, project->region);
  if (!target) co_return target.error();
  const LocalServers servers{
      any_http ? std::optional(project->inspect_port.value_or(defaults::kInspectPort)) : std::nullopt, args.api_port};
  auto read = [config = args.config]() -> Result<client::TunnelSet> {
    auto project = config::load_project_config(config);
    if (!project) return std::move(project).error();
    auto again = project_plan(*project);
    if (!again) return std::move(again).error();
    warn_insecure_origins(again->origins);
    return client::TunnelSet{std::move(again->requests), std::move(again->origins)};
  };
  auto reloads = std::make_shared<ProjectReload>(args.config, client::TunnelSet{plan->requests, plan->origins}, read);
  RunSettings settings = run_settings(args);
  settings.updates = reloads->updates();
  settings.reload = [reloads] { return reloads->reload(); };
  co_return co_await run_native_tunnels(*target, *plan, servers, std::move(settings));
}

}  // namespace orvantis::cli
