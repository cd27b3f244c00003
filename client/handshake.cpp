#include "client/handshake.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>

#include "client/banner.hpp"
#include "client/hello.hpp"
#include "net/dial.hpp"
#include "net/proxy.hpp"
#include "client/session_log.hpp"
#include "inspector/session_stats.hpp"
#include "net/tls_client.hpp"
#include "platform/clock.hpp"
#include "platform/no_throw.hpp"
#include "platform/socket_options.hpp"
#include "platform/text.hpp"

namespace orvantis::client {
namespace {

// The endpoints as the banner shows them: the client's access rules beside the Edge's auth_mode.
std::vector<proto::AssignedEndpoint> shown_endpoints(std::vector<proto::AssignedEndpoint> endpoints,
                                                     const RouteTable& routes) {
  for (auto& e : endpoints) {
    if (auto gate = routes.gate(e.tunnel_id)) e.auth_mode = auth_text(e.auth_mode, gate->rules());
  }
  return endpoints;
}

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;
constexpr auto kStepTimeout = std::chrono::seconds(15);
// Heartbeats go out at least every 5 s (often every 30), so a dead path is
// noticed within a minute instead of a quarter of an hour.
constexpr auto kUnacknowledgedLimit = std::chrono::seconds(30);
// Streams the Edge opened that the session loop has not taken yet; past this,
// a new stream is refused at once. 1024 + 256 is above the connection's
// stream limit (mux::Config::max_streams, 1024), which refuses a stream first:
// a burst of visitors waits for the loop instead of being reset.
constexpr std::size_t kInboundBacklog = 1024 + 256;

// A step that failed: the one warning the log gives it, and its cause (the
// line's `error` field) when the line has one.
struct StepFailure {
  const char* line;
  std::optional<Error> cause;
  bool names_edge = true;  // the line carries `edge`
  bool fatal = false;      // trying again cannot help: the command ends with it
};
template <class T>
using Step = Expected<T, StepFailure>;

// Logs the failure once and turns it into the reconnect that carries it; a
// fatal one ends the session instead (the command prints it).
SessionOutcome reconnect_after(const StepFailure& failure, const std::string& edge) {
  if (failure.fatal)
    return SessionOutcome::fatal(failure.cause ? failure.cause->context(failure.line) : Error(failure.line));
  const std::string error = failure.cause ? failure.cause->full_text() : std::string();
  if (failure.names_edge && failure.cause) {
    session_log().warn(failure.line, {{"edge", edge}, {"error", error}});
  } else if (failure.names_edge) {
    session_log().warn(failure.line, {{"edge", edge}});
  } else if (failure.cause) {
    session_log().warn(failure.line, {{"error", error}});
  } else {
    session_log().warn(failure.line);
  }
  return SessionOutcome::reconnect(failure.cause ? failure.cause->context(failure.line) : Error(failure.line));
}

// TCP to the Edge within 15 s, directly (each address in turn) or through an
// http:// or socks5[h]:// proxy, which opens the connection to the Edge.
asio::awaitable<Step<tcp::socket>> connect_tcp(const std::string& edge, const std::optional<net::ProxyUrl>& proxy) {
  const auto deadline = platform::steady_now() + kStepTimeout;
  std::string host = net::host_of_edge_addr(edge);
  std::string port(text::split_at_last_colon(edge).after.value_or(std::string_view()));
  auto dial = net::dial(std::move(host), std::move(port), deadline, proxy);  // named: the GCC 12 rule
  auto connected = co_await std::move(dial);
  if (!connected && proxy) co_return StepFailure{"không kết nối được tới Edge qua proxy", connected.error()};
  if (!connected && platform::steady_now() >= deadline)
    co_return StepFailure{"hết thời gian kết nối TCP tới Edge", std::nullopt};
  if (!connected) co_return StepFailure{"không kết nối được TCP tới Edge", connected.error()};
  platform::limit_unacknowledged_time(*connected, kUnacknowledgedLimit);
  co_return std::move(*connected);
}

// TCP and TLS in one through an https:// proxy: TLS to the proxy, then to the Edge inside it.
asio::awaitable<Step<std::unique_ptr<net::ByteStream>>> tls_via_https_proxy(const EdgeTarget& edge,
                                                                            const net::ProxyUrl& proxy,
                                                                            asio::ssl::context& tls) {
  const auto deadline = platform::steady_now() + 2 * kStepTimeout;
  auto limit = [](tcp::socket& socket) { platform::limit_unacknowledged_time(socket, kUnacknowledgedLimit); };
  auto dial = net::tls_connect_via_https_proxy(proxy, tls, edge.edge_addr, edge.insecure_dev_tls, deadline, limit);
  auto stream = co_await std::move(dial);  // named above: the GCC 12 rule
  if (!stream) co_return StepFailure{"không kết nối được tới Edge qua proxy", stream.error()};
  co_return std::move(*stream);
}

// The proxy of this connection, by the rule of net/proxy.hpp; debug logs it.
Step<std::optional<net::ProxyUrl>> edge_proxy(const std::string& edge) {
  auto chosen = net::proxy_for_host(net::host_of_edge_addr(edge));
  // A variable that does not parse stays so: one clear error, no back-off.
  if (!chosen) return StepFailure{"cài đặt proxy không hợp lệ", Error(chosen.error()), true, true};
  session_log().debug("kết nối tới Edge", {{"edge", edge}, {"proxy", *chosen ? (*chosen)->display() : "none"}});
  return std::move(*chosen);
}

asio::awaitable<Step<std::unique_ptr<net::ByteStream>>> tls_handshake(tcp::socket& socket, const EdgeTarget& edge,
                                                                      asio::ssl::context& tls) {
  auto handshake = net::tls_connect(std::move(socket), tls, edge.edge_addr, edge.insecure_dev_tls);
  auto raced = co_await (std::move(handshake) || platform::sleep_for(kStepTimeout));
  if (raced.index() == 1) co_return StepFailure{"hết thời gian bắt tay TLS 1.3", std::nullopt};
  auto& done = std::get<0>(raced);
  if (!done) co_return StepFailure{"lỗi bắt tay TLS 1.3", done.error()};
  co_return std::move(*done);
}

// Yamux over the TLS stream, the control stream, the ClientHello and the first reply.
asio::awaitable<Step<std::pair<Connection, proto::ControlMessage>>> hello(std::unique_ptr<net::ByteStream> stream,
                                                                          const SessionOptions& options) {
  Connection conn;
  mux::Config config;
  config.accept_backlog = kInboundBacklog;
  conn.session = mux::Session::start(std::move(stream), mux::Mode::client, config);
  auto control = conn.session.open();
  if (!control) co_return StepFailure{"không mở được luồng điều khiển Yamux #0", conn.failure(control.error()), false};
  conn.control = std::make_unique<MuxReadAdapter>(*control);
  conn.control_writer = *control;

  // Named, never temporaries, inside co_await expressions (GCC 12 may destroy those twice).
  const proto::ControlMessage hello = client_hello(options.token, options.requests);
  if (auto sent = co_await write_mux_frame(conn.control_writer, hello); !sent)
    co_return StepFailure{"lỗi gửi ClientHello", conn.failure(proto::to_error(sent.error())), false};

  auto raced = co_await (conn.reader.read<proto::ControlMessage>(*conn.control) || platform::sleep_for(kStepTimeout));
  if (raced.index() == 1) co_return StepFailure{"hết thời gian chờ ServerHello từ Edge", std::nullopt, false};
  auto& reply = std::get<0>(raced);
  if (!reply)
    co_return StepFailure{"lỗi đọc phản hồi ServerHello", conn.failure(proto::to_error(reply.error())), false};
  co_return std::pair{std::move(conn), std::move(*reply)};
}

// Every endpoint must echo one of our requested local targets, byte for byte.
std::optional<std::string> foreign_target(const std::vector<proto::AssignedEndpoint>& endpoints,
                                          const std::vector<proto::TunnelRequest>& requests) {
  for (const auto& e : endpoints) {
    bool known = false;
    for (const auto& r : requests) known = known || r.local_target == e.local_target;
    if (!known) return e.local_target;
  }
  return std::nullopt;
}

// What the inspector's API shows of the tunnels this connection holds.
void publish(inspector::SessionStats& stats, const proto::ServerHello& hello, const RouteTable& routes) {
  std::vector<inspector::TunnelInfo> tunnels;
  tunnels.reserve(hello.endpoints.size());
  for (const auto& e : hello.endpoints) {
    tunnels.push_back({e.tunnel_id, text::ascii_lower(proto::to_string(e.protocol)), e.public_url, e.local_target,
                       e.auth_mode, e.speed_limit_bps, false, std::nullopt});
    if (auto origin = routes.origin(e.tunnel_id)) tunnels.back().origin = *origin;
  }
  stats.set_session_id(hello.session_id);
  stats.connected(hello.edge_code, std::move(tunnels));
}

bool is_fatal(proto::RejectCode code) {
  using proto::RejectCode;
  return code == RejectCode::Unauthorized || code == RejectCode::PlanLimitExceeded ||
         code == RejectCode::RegionNotAllowed || code == RejectCode::ProtocolNotAllowed ||
         code == RejectCode::Suspended;
}

// Yamux, the hello and the Edge's reply, over the TLS stream however it was reached.
asio::awaitable<HandshakeResult> after_tls(std::unique_ptr<net::ByteStream> stream, const SessionOptions& options) {
  auto connected = co_await hello(std::move(stream), options);
  if (!connected) co_return reconnect_after(connected.error(), options.edge.edge_addr);
  auto& [conn, reply] = *connected;
  co_return accept_reply(
      std::move(conn), std::move(reply),
      {options.requests, options.stats.get(), options.inspector_url, &options.origins, &options.sign_ins});
}

}  // namespace

asio::awaitable<HandshakeResult> handshake(const SessionOptions& options, asio::ssl::context& tls) {
  const std::string& edge = options.edge.edge_addr;
  const auto proxy = edge_proxy(edge);
  if (!proxy) co_return reconnect_after(proxy.error(), edge);
  if (*proxy && (*proxy)->scheme == net::ProxyUrl::Scheme::Https) {
    auto through = tls_via_https_proxy(options.edge, **proxy, tls);  // named: the GCC 12 rule
    auto stream = co_await std::move(through);
    if (!stream) co_return reconnect_after(stream.error(), edge);
    co_return co_await after_tls(std::move(*stream), options);
  }
  auto dial = connect_tcp(edge, *proxy);  // named: the GCC 12 rule
  auto socket = co_await std::move(dial);
  if (!socket) co_return reconnect_after(socket.error(), edge);
  auto stream = co_await tls_handshake(*socket, options.edge, tls);
  if (!stream) co_return reconnect_after(stream.error(), edge);
  co_return co_await after_tls(std::move(*stream), options);
}

asio::awaitable<Result<std::pair<Connection, proto::ControlMessage>>> hello_round_trip(
    std::unique_ptr<net::ByteStream> stream, const SessionOptions& options) {
  auto connected = co_await hello(std::move(stream), options);
  if (!connected) {
    const StepFailure& failure = connected.error();
    co_return failure.cause ? failure.cause->context(failure.line) : Error(failure.line);
  }
  co_return std::move(*connected);
}

HandshakeResult accept_reply(Connection conn, proto::ControlMessage reply, const ReplyContext& context) {
  if (auto* reject = std::get_if<proto::ServerReject>(&reply)) {
    const std::string code(proto::to_string(reject->code));
    if (is_fatal(reject->code))
      return SessionOutcome::fatal(Error("Edge từ chối kết nối (" + code + "): " + reject->message));
    session_log().warn("Edge tạm từ chối kết nối", {{"code", code}, {"message", reject->message}});
    return SessionOutcome::reconnect(Error("Edge tạm từ chối kết nối (" + code + "): " + reject->message));
  }
  auto* hello = std::get_if<proto::ServerHello>(&reply);
  if (hello == nullptr) {
    const std::string other = proto::debug_string(reply);
    session_log().warn("nhận gói điều khiển không mong đợi thay vì ServerHello", {{"other", other}});
    return SessionOutcome::reconnect(Error("nhận gói điều khiển không mong đợi thay vì ServerHello: " + other));
  }
  if (auto target = foreign_target(hello->endpoints, context.requests)) {
    return SessionOutcome::fatal(Error("Edge trả về local_target không hợp lệ '" + *target +
                                       "' (không khớp với mục tiêu cục bộ CLI đã yêu cầu)"));
  }
  conn.routes = std::make_shared<RouteTable>(
      hello->endpoints, context.origins ? *context.origins : std::map<std::string, config::Origin>{},
      context.sign_ins ? *context.sign_ins : SignIns{});
  if (context.stats) publish(*context.stats, *hello, *conn.routes);
  print_connection_banner(hello->session_id, hello->edge_code, shown_endpoints(hello->endpoints, *conn.routes),
                          context.inspector_url);
  conn.heartbeat = heartbeat_period(hello->heartbeat_interval_secs);
  return conn;
}

std::chrono::seconds heartbeat_period(std::uint16_t heartbeat_interval_secs) {
  return std::chrono::seconds(std::max<std::uint16_t>(heartbeat_interval_secs, 5));
}

}  // namespace orvantis::client
