#include "cli/diagnose.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "client/handshake.hpp"
#include "config/credentials.hpp"
#include "config/deployment.hpp"
#include "control/account_check.hpp"
#include "net/dial.hpp"
#include "net/proxy.hpp"
#include "net/tls_client.hpp"
#include "net/tls_probe.hpp"
#include "platform/clock.hpp"
#include "platform/console.hpp"
#include "platform/no_throw.hpp"
#include "platform/text.hpp"

namespace orvantis::cli {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;
// Bounds a single wait, not a whole step: dns may look up four hosts in turn, and a local target
// has one wait to resolve and one to connect. kTimedOut spells out the same 15 s, so change both
// together.
constexpr auto kStepTimeout = std::chrono::seconds(15);
const std::string kTimedOut = "hết thời gian (15 s)";

// Timing starts at construction, so create it right before the work. The steady clock keeps
// durations correct if the system time is changed meanwhile.
struct Stopwatch {
  platform::Clock::TimePoint start = platform::steady_now();
  std::int64_t ms() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(platform::steady_now() - start).count();
  }
};

// An IPv6 address gets brackets to set its colons apart from the port's: "::1" and "3000" give
// "[::1]:3000".
std::string host_port(const std::pair<std::string, std::string>& target) {
  std::string text;
  const bool v6 = target.first.find(':') != std::string::npos;
  if (v6) text += "[";
  text += target.first;
  if (v6) text += "]";
  return text + ":" + target.second;
}

std::string skipped(const std::string& step) { return "bỏ qua: bước " + step + " lỗi"; }

// The proxy the program's rule chooses for a host (shown without credentials).
std::string proxy_of(std::string_view host) {
  auto chosen = net::proxy_for_host(host);
  if (!chosen) return "lỗi: " + chosen.error();
  return *chosen ? (*chosen)->display() : "không";
}

DiagnoseStep proxy_step(const std::string& edge_addr, const std::string& control_url) {
  const auto chosen = net::proxy_for_host(net::host_of_edge_addr(edge_addr));
  const std::string detail = "Edge: " + proxy_of(net::host_of_edge_addr(edge_addr)) +
                             "; Control Plane: " + proxy_of(net::host_of_url(control_url));
  return {"proxy", static_cast<bool>(chosen), 0, detail};
}

// The step's own time-out text when the deadline ended the wait.
template <class T>
Result<T> within_step(Result<T> result, platform::Clock::TimePoint deadline) {
  if (!result && platform::steady_now() >= deadline) return Error(kTimedOut);
  return result;
}

asio::awaitable<Result<std::vector<tcp::endpoint>>> resolve(std::string host, std::string port) {
  const auto deadline = platform::steady_now() + kStepTimeout;
  auto resolving = net::resolve(std::move(host), std::move(port), deadline);  // named: the GCC 12 rule
  auto resolved = co_await std::move(resolving);
  co_return within_step(std::move(resolved), deadline);
}

// As the tunnel dials: each address in turn, or through the chosen proxy.
asio::awaitable<Result<tcp::socket>> dial(std::string host, std::string port, std::optional<net::ProxyUrl> proxy) {
  const auto deadline = platform::steady_now() + kStepTimeout;
  auto dialing = net::dial(std::move(host), std::move(port), deadline, std::move(proxy));  // named: GCC 12
  auto dialed = co_await std::move(dialing);
  co_return within_step(std::move(dialed), deadline);
}

std::string addresses_text(const std::vector<tcp::endpoint>& endpoints) {
  std::string text;
  for (const auto& e : endpoints) {
    if (!text.empty()) text += ", ";
    text += e.address().to_string();
  }
  return text;
}

std::string endpoint_text(const tcp::socket& socket) {
  boost::system::error_code ec;
  const tcp::endpoint peer = socket.remote_endpoint(ec);
  if (ec) return "đã kết nối";
  return "đã kết nối " + net::endpoint_text(peer);
}

std::string tls_text(const net::TlsFacts& facts) {
  std::string names;
  for (const auto& name : facts.names) {
    if (!names.empty()) names += ", ";
    names += name;
  }
  return facts.version + "; chứng chỉ: " + (names.empty() ? "(không có tên)" : names) + "; hết hạn " + facts.not_after;
}

std::string hello_text(const proto::ControlMessage& reply) {
  if (const auto* hello = std::get_if<proto::ServerHello>(&reply))
    return "Edge " + hello->edge_code + " chấp nhận: phiên " + hello->session_id + ", " +
           std::to_string(hello->endpoints.size()) + " endpoint";
  if (const auto* reject = std::get_if<proto::ServerReject>(&reply))
    return "Edge từ chối (" + std::string(proto::to_string(reject->code)) + "): " + reject->message;
  return "nhận gói điều khiển không mong đợi thay vì ServerHello: " + proto::debug_string(reply);
}

// Whether a proxy takes the Edge's name and resolves it itself.
bool resolves_names(const std::optional<net::ProxyUrl>& proxy) {
  return proxy && proxy->scheme != net::ProxyUrl::Scheme::Socks5;
}

// The steps in order; a step whose input a failed step should have given fails as skipped.
struct Diagnosis {
  const Cli& cli;
  const command::Diagnose& args;
  const std::filesystem::path& creds_path;
  std::vector<DiagnoseStep> steps;
  // The Edge's proxy by the rule, dialed as the tunnel dials it; proxy_ok is
  // false when the setting does not parse (the tunnel cannot connect then).
  std::optional<net::ProxyUrl> proxy;
  bool proxy_ok = true;

  asio::awaitable<Status> run();
  asio::awaitable<std::optional<std::vector<tcp::endpoint>>> dns(const config::NativeTarget& target);
  asio::awaitable<std::optional<tcp::socket>> tcp_connect(const std::optional<std::vector<tcp::endpoint>>& endpoints,
                                                          const std::string& edge);
  asio::awaitable<std::unique_ptr<net::ByteStream>> tls(std::optional<tcp::socket> socket, const std::string& edge);
  asio::awaitable<std::unique_ptr<net::ByteStream>> tls_via_https_proxy(const std::string& edge);
  asio::awaitable<void> hello(std::unique_ptr<net::ByteStream> stream, const config::NativeTarget& target);
  asio::awaitable<void> round_trip(mux::Session& session);
  asio::awaitable<std::optional<std::string>> control_plane(const Result<std::optional<config::ControlAuth>>& auth);
  void clock(const std::optional<std::string>& date, bool reached);
  asio::awaitable<void> local(const std::string& text);
};

// Every region's host when the Edge is the default one; else the Edge given.
std::vector<std::string> dns_hosts(const Cli& cli, const command::Diagnose& args, const std::string& edge) {
  if (cli.edge_addr || args.region || edge != config::DEFAULT_EDGE_ADDR) return {edge};
  // The default Edge address has to be one of these four, because dns passes only when it meets
  // the target's own address in this list.
  return {deployment::kEdgeHanoi, deployment::kEdgeHcm, deployment::kEdgeSingapore, deployment::kEdgeFree};
}

// Empty when nothing resolved; with a proxy that resolves names the tunnel
// needs no local answer, so the step passes without one.
asio::awaitable<std::optional<std::vector<tcp::endpoint>>> Diagnosis::dns(const config::NativeTarget& target) {
  Stopwatch watch;
  std::vector<tcp::endpoint> chosen;
  std::string detail;
  bool ok = false;
  for (const std::string& edge : dns_hosts(cli, args, target.edge_addr)) {
    const std::string host = net::host_of_edge_addr(edge);
    const std::string port(text::split_at_last_colon(edge).after.value_or(std::string_view()));
    auto resolving = resolve(host, port);  // named: the GCC 12 rule
    auto resolved = co_await std::move(resolving);
    if (!detail.empty()) detail += "; ";
    detail += host + ": " + (resolved ? addresses_text(*resolved) : "LỖI " + resolved.error().full_text());
    if (edge != target.edge_addr || !resolved) continue;
    ok = true;
    chosen = std::move(*resolved);
  }
  if (!ok && resolves_names(proxy)) {
    detail += "; proxy " + proxy->display() + " tự phân giải tên của Edge";
    ok = true;
  }
  steps.push_back({"dns", ok, watch.ms(), detail});
  if (!ok) co_return std::nullopt;
  co_return chosen;
}

asio::awaitable<std::optional<tcp::socket>> Diagnosis::tcp_connect(
    const std::optional<std::vector<tcp::endpoint>>& endpoints, const std::string& edge) {
  if (!proxy_ok) {
    steps.push_back({"tcp", false, 0, skipped("proxy")});
    co_return std::nullopt;
  }
  if (!endpoints) {
    steps.push_back({"tcp", false, 0, skipped("dns")});
    co_return std::nullopt;
  }
  Stopwatch watch;
  std::string host = net::host_of_edge_addr(edge);
  std::string port(text::split_at_last_colon(edge).after.value_or(std::string_view()));
  auto dialing = dial(std::move(host), std::move(port), proxy);  // named: the GCC 12 rule
  auto socket = co_await std::move(dialing);
  if (!socket) {
    steps.push_back({"tcp", false, watch.ms(), socket.error().full_text()});
    co_return std::nullopt;
  }
  const std::string shown = proxy ? "đã kết nối " + edge + " qua proxy " + proxy->display() : endpoint_text(*socket);
  steps.push_back({"tcp", true, watch.ms(), shown});
  co_return std::move(*socket);
}

// TLS to an https:// proxy, CONNECT inside it and the Edge's TLS: the tcp
// step until the proxy answered, the tls step for the rest.
asio::awaitable<std::unique_ptr<net::ByteStream>> Diagnosis::tls_via_https_proxy(const std::string& edge) {
  Stopwatch watch;
  auto config = net::build_tls_config(args.insecure_dev_tls);
  if (!config) {
    steps.push_back({"tcp", false, watch.ms(), config.error().message()});
    steps.push_back({"tls", false, 0, skipped("tcp")});
    co_return nullptr;
  }
  std::int64_t connected_ms = 0;
  auto on_connected = [&](tcp::socket&) { connected_ms = watch.ms(); };
  net::TlsFacts facts;
  auto dial = net::tls_connect_via_https_proxy(*proxy, **config, edge, args.insecure_dev_tls,
                                               platform::steady_now() + 2 * kStepTimeout, on_connected, &facts);
  auto stream = co_await std::move(dial);  // named: the GCC 12 rule
  if (!stream) {
    steps.push_back({"tcp", false, watch.ms(), stream.error().full_text()});
    steps.push_back({"tls", false, 0, skipped("tcp")});
    co_return nullptr;
  }
  steps.push_back({"tcp", true, connected_ms, "đã kết nối " + edge + " qua proxy " + proxy->display()});
  steps.push_back({"tls", true, watch.ms() - connected_ms, tls_text(facts)});
  co_return std::move(*stream);
}

asio::awaitable<std::unique_ptr<net::ByteStream>> Diagnosis::tls(std::optional<tcp::socket> socket,
                                                                 const std::string& edge) {
  if (!socket) {
    steps.push_back({"tls", false, 0, skipped("tcp")});
    co_return nullptr;
  }
  Stopwatch watch;
  auto config = net::build_tls_config(args.insecure_dev_tls);
  if (!config) {
    steps.push_back({"tls", false, watch.ms(), config.error().message()});
    co_return nullptr;
  }
  auto raced = co_await (net::tls_probe(std::move(*socket), **config, edge, args.insecure_dev_tls) ||
                         platform::sleep_for(kStepTimeout));
  if (raced.index() == 1) {
    steps.push_back({"tls", false, watch.ms(), kTimedOut});
    co_return nullptr;
  }
  auto& probed = std::get<0>(raced);
  if (!probed) {
    steps.push_back({"tls", false, watch.ms(), probed.error().full_text()});
    co_return nullptr;
  }
  steps.push_back({"tls", true, watch.ms(), tls_text(probed->facts)});
  co_return std::move(probed->stream);
}

// A ClientHello with no tunnel request: the Edge's answer without opening anything.
asio::awaitable<void> Diagnosis::hello(std::unique_ptr<net::ByteStream> stream, const config::NativeTarget& target) {
  if (!stream) {
    steps.push_back({"hello", false, 0, skipped("tls")});
    steps.push_back({"rtt", false, 0, skipped("tls")});
    co_return;
  }
  Stopwatch watch;
  client::SessionOptions options;
  options.edge = {target.edge_addr, args.insecure_dev_tls};
  options.token = target.token;
  auto answered = co_await client::hello_round_trip(std::move(stream), options);
  if (!answered) {
    steps.push_back({"hello", false, watch.ms(), answered.error().message()});
    steps.push_back({"rtt", false, 0, skipped("hello")});
    co_return;
  }
  auto& [conn, reply] = *answered;
  const bool accepted = std::holds_alternative<proto::ServerHello>(reply);
  steps.push_back({"hello", accepted, watch.ms(), hello_text(reply)});
  if (accepted) co_await round_trip(conn.session);
  else steps.push_back({"rtt", false, 0, skipped("hello")});
  conn.session.close();
}

// One Yamux ping on the session the hello opened: the round trip to the Edge.
asio::awaitable<void> Diagnosis::round_trip(mux::Session& session) {
  const auto start = platform::steady_now();
  auto raced = co_await (session.ping() || platform::sleep_for(kStepTimeout));
  const std::chrono::duration<double, std::milli> took = platform::steady_now() - start;
  const auto ms = static_cast<std::int64_t>(took.count());
  if (raced.index() == 1) {
    steps.push_back({"rtt", false, ms, "Edge không trả lời ping Yamux"});
    co_return;
  }
  if (auto& answered = std::get<0>(raced); !answered) {
    steps.push_back({"rtt", false, ms, answered.error().message()});
    co_return;
  }
  char text[64];
  std::snprintf(text, sizeof text, "ping Yamux: khứ hồi %.1f ms", took.count());
  steps.push_back({"rtt", true, ms, text});
}

// The result tells three cases apart for the clock step: nullopt when no reply came, an empty
// string for a reply without a date, otherwise the date text.
asio::awaitable<std::optional<std::string>> Diagnosis::control_plane(
    const Result<std::optional<config::ControlAuth>>& auth) {
  Stopwatch watch;
  if (!auth || !*auth) {
    // An error here means the credentials couldn't be resolved, while an empty value means nobody
    // is logged in.
    steps.push_back({"control_plane", false, 0, auth ? config::NOT_LOGGED_IN : auth.error().message()});
    co_return std::nullopt;
  }
  const config::ControlAuth control = **auth;
  auto checked = co_await control::check_account(control);
  if (!checked) {
    steps.push_back({"control_plane", false, watch.ms(), control.control_url + ": " + checked.error().message()});
    co_return std::nullopt;
  }
  const std::string status = "HTTP " + std::to_string(checked->status);
  const bool ok = checked->status >= 200 && checked->status < 300;
  steps.push_back({"control_plane", ok, watch.ms(),
                   ok ? control.control_url + ": token hợp lệ (" + status + ")"
                      : "Token không hợp lệ hoặc đã bị thu hồi (" + status + ")"});
  // The date is returned for a refused token too: a 401 fails this step, yet the clock can still
  // be compared.
  co_return checked->date.value_or(std::string());
}

void Diagnosis::clock(const std::optional<std::string>& date, bool reached) {
  if (!reached) {
    steps.push_back({"clock", false, 0, "bỏ qua: không có phản hồi từ Control Plane"});
    return;
  }
  const auto server = date ? control::http_date_seconds(*date) : std::nullopt;
  if (!server) {
    steps.push_back({"clock", false, 0, "Control Plane không gửi tiêu đề Date đọc được"});
    return;
  }
  // The comparison needs wall time, and it is read after the reply arrived, so run calls this step
  // directly after control_plane to keep the added delay small.
  const auto local = std::chrono::duration_cast<std::chrono::seconds>(platform::wall_now().time_since_epoch());
  steps.push_back(clock_step(local.count(), *server));
}

asio::awaitable<void> Diagnosis::local(const std::string& text) {
  const auto target = *diagnose_target(text);  // checked when parsed
  const std::string name = "local " + host_port(target);
  Stopwatch watch;
  auto dialing = dial(target.first, target.second, std::nullopt);  // named: the GCC 12 rule
  auto socket = co_await std::move(dialing);
  steps.push_back(
      {name, static_cast<bool>(socket), watch.ms(), socket ? endpoint_text(*socket) : socket.error().full_text()});
}

asio::awaitable<Status> Diagnosis::run() {
  auto target = config::resolve_native_target(creds_path, cli.token, cli.edge_addr, args.region);
  if (!target) co_return target.error();
  const auto auth = config::resolve_control_auth(creds_path, cli.control_url, cli.token);
  const std::string control_url = auth && *auth ? (*auth)->control_url : config::DEFAULT_CONTROL_URL;
  steps.push_back(proxy_step(target->edge_addr, control_url));
  auto chosen = net::proxy_for_host(net::host_of_edge_addr(target->edge_addr));
  proxy_ok = static_cast<bool>(chosen);
  if (chosen) proxy = *chosen;
  auto endpoints = co_await dns(*target);
  std::unique_ptr<net::ByteStream> stream;
  if (proxy_ok && endpoints && proxy && proxy->scheme == net::ProxyUrl::Scheme::Https) {
    stream = co_await tls_via_https_proxy(target->edge_addr);
  } else {
    auto socket = co_await tcp_connect(endpoints, target->edge_addr);
    stream = co_await tls(std::move(socket), target->edge_addr);
  }
  co_await hello(std::move(stream), *target);
  auto date = co_await control_plane(auth);
  clock(date && !date->empty() ? date : std::nullopt, date.has_value());
  for (const std::string& text : args.targets) co_await local(text);

  console::out(args.json ? diagnose_json(steps) : diagnose_table(steps));
  const auto failed = std::count_if(steps.begin(), steps.end(), [](const DiagnoseStep& s) { return !s.ok; });
  if (failed == 0) co_return Status{};
  co_return Error("chẩn đoán: " + std::to_string(failed) + " bước lỗi");
}

}  // namespace

asio::awaitable<Status> run_diagnose(const Cli& cli, const command::Diagnose& args,
                                     const std::filesystem::path& creds_path) {
  Diagnosis diagnosis{cli, args, creds_path, {}, std::nullopt, true};
  co_return co_await diagnosis.run();
}

}  // namespace orvantis::cli
