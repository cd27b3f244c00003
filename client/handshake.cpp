// The first half of an Edge connection: TCP, TLS 1.3, Yamux, control stream,
// ClientHello and the first reply.
#include "client/handshake.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "client/banner.hpp"
#include "client/local_connect.hpp"
#include "client/session_log.hpp"
#include "client/tls.hpp"
#include "config/deployment.hpp"
#include "inspector/session_stats.hpp"
#include "platform/clock.hpp"
#include "platform/socket_options.hpp"
#include "platform/os_name.hpp"
#include "platform/text.hpp"
#include "platform/no_throw.hpp"

namespace orvantis::client {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;
using platform::sleep_for;
constexpr auto kStepTimeout = std::chrono::seconds(15);
// Heartbeats go out at least every 5 s (often every 30), so a dead path is
// noticed within a minute instead of a quarter of an hour.
constexpr auto kUnacknowledgedLimit = std::chrono::seconds(30);
// Streams the Edge opened that the session loop has not taken yet; past this,
// a new stream is refused at once. As many as a Yamux connection's own backlog
// (1024) and the session's queue of 256 held together.
constexpr std::size_t kInboundBacklog = 1024 + 256;

// Resolves and connects to each address in turn, within 15 s.
asio::awaitable<std::optional<tcp::socket>> connect_tcp(const std::string& edge) {
  auto ex = co_await asio::this_coro::executor;
  const auto deadline = std::chrono::steady_clock::now() + kStepTimeout;
  auto attempt = [&]() -> asio::awaitable<Result<tcp::socket>> {
    const std::string host = host_of_edge_addr(edge);
    const std::string port(text::split_at_last_colon(edge).after.value_or(std::string_view()));
    tcp::resolver resolver(ex);
    auto [rec, results] = co_await resolver.async_resolve(host, port, platform::kNoThrow);
    if (rec) co_return Error(rec.message());
    std::vector<tcp::endpoint> endpoints;
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
    co_return co_await connect_in_turn(endpoints, deadline);
  };
  auto raced = co_await (attempt() || sleep_for(kStepTimeout));
  if (raced.index() == 1 || (!std::get<0>(raced) && std::chrono::steady_clock::now() >= deadline)) {
    session_log().warn("hết thời gian kết nối TCP tới Edge", {{"edge", edge}});
    co_return std::nullopt;
  }
  auto& connected = std::get<0>(raced);
  if (!connected) {
    session_log().warn("không kết nối được TCP tới Edge", {{"edge", edge}, {"error", connected.error().message()}});
    co_return std::nullopt;
  }
  platform::limit_unacknowledged_time(*connected, kUnacknowledgedLimit);
  co_return std::move(*connected);
}

using TlsStream = asio::ssl::stream<tcp::socket>;

asio::awaitable<std::unique_ptr<TlsStream>> tls_handshake(tcp::socket& socket, const SessionOptions& options,
                                                          asio::ssl::context& tls) {
  auto stream = std::make_unique<TlsStream>(std::move(socket), tls);
  const std::string name = tls_server_name(options.edge_addr);
  if (auto prepared = prepare_tls_connection(stream->native_handle(), name, options.insecure_dev_tls); !prepared) {
    session_log().warn("lỗi bắt tay TLS 1.3", {{"edge", options.edge_addr}, {"error", prepared.error().message()}});
    co_return nullptr;
  }
  auto raced =
      co_await (stream->async_handshake(asio::ssl::stream_base::client, platform::kNoThrow) || sleep_for(kStepTimeout));
  if (raced.index() == 1) {
    session_log().warn("hết thời gian bắt tay TLS 1.3", {{"edge", options.edge_addr}});
    co_return nullptr;
  }
  if (auto [ec] = std::get<0>(raced); ec) {
    session_log().warn("lỗi bắt tay TLS 1.3", {{"edge", options.edge_addr}, {"error", ec.message()}});
    co_return nullptr;
  }
  co_return stream;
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
void publish(inspector::SessionStats& stats, const proto::ServerHello& hello) {
  std::vector<inspector::TunnelInfo> tunnels;
  for (const auto& e : hello.endpoints) {
    tunnels.push_back({e.tunnel_id, text::ascii_lower(proto::to_string(e.protocol)), e.public_url, e.local_target,
                       e.auth_mode, e.speed_limit_bps, false});
  }
  stats.connected(hello.edge_code, std::move(tunnels));
}

std::size_t hello_size(const SessionOptions& options, std::size_t tunnels) {
  std::vector<proto::TunnelRequest> first(options.requests.begin(),
                                          options.requests.begin() + static_cast<std::ptrdiff_t>(tunnels));
  const proto::ControlMessage hello{
      proto::ClientHello{options.token, deployment::kVersion, os_name(), std::move(first)}};
  auto payload = proto::encode(hello);
  return payload ? payload->size() : 0;
}

bool is_fatal(proto::RejectCode code) {
  using proto::RejectCode;
  return code == RejectCode::Unauthorized || code == RejectCode::PlanLimitExceeded ||
         code == RejectCode::RegionNotAllowed || code == RejectCode::ProtocolNotAllowed ||
         code == RejectCode::Suspended;
}

}  // namespace

std::string failure_text(const Connection& conn, std::string step_error) {
  if (auto ended = conn.session.error()) return ended->full_text();
  return step_error;
}

const char* os_name() { return platform::kOsName; }

asio::awaitable<HandshakeResult> handshake(const SessionOptions& options, asio::ssl::context& tls) {
  auto socket = co_await connect_tcp(options.edge_addr);
  if (!socket) co_return SessionOutcome::reconnect();
  auto stream = co_await tls_handshake(*socket, options, tls);
  if (!stream) co_return SessionOutcome::reconnect();

  Connection conn;
  mux::Config config;
  config.accept_backlog = kInboundBacklog;
  conn.session = mux::Session::start(mux::make_byte_stream(std::move(*stream)), mux::Mode::client, config);
  auto control = conn.session.open();
  if (!control) {
    session_log().warn("không mở được luồng điều khiển Yamux #0",
                       {{"error", failure_text(conn, control.error().full_text())}});
    co_return SessionOutcome::reconnect();
  }
  conn.control = std::make_unique<MuxReadAdapter>(*control);
  conn.control_writer = *control;

  // Named, never temporaries, inside co_await expressions (GCC 12 may destroy those twice).
  const proto::ControlMessage hello{
      proto::ClientHello{options.token, deployment::kVersion, os_name(), options.requests}};
  if (auto sent = co_await write_mux_frame(conn.control_writer, hello); !sent) {
    session_log().warn("lỗi gửi ClientHello", {{"error", failure_text(conn, proto::to_string(sent.error()))}});
    co_return SessionOutcome::reconnect();
  }

  auto raced = co_await (conn.reader.read<proto::ControlMessage>(*conn.control) || sleep_for(kStepTimeout));
  if (raced.index() == 1) {
    session_log().warn("hết thời gian chờ ServerHello từ Edge");
    co_return SessionOutcome::reconnect();
  }
  auto& reply = std::get<0>(raced);
  if (!reply) {
    session_log().warn("lỗi đọc phản hồi ServerHello",
                       {{"error", failure_text(conn, proto::to_string(reply.error()))}});
    co_return SessionOutcome::reconnect();
  }
  co_return accept_reply(std::move(conn), std::move(*reply), options);
}

HandshakeResult accept_reply(Connection conn, proto::ControlMessage reply, const SessionOptions& options) {
  if (auto* reject = std::get_if<proto::ServerReject>(&reply)) {
    const std::string code(proto::to_string(reject->code));
    if (is_fatal(reject->code))
      return SessionOutcome::fatal(Error("Edge từ chối kết nối (" + code + "): " + reject->message));
    session_log().warn("Edge tạm từ chối kết nối", {{"code", code}, {"message", reject->message}});
    return SessionOutcome::reconnect();
  }
  auto* hello = std::get_if<proto::ServerHello>(&reply);
  if (hello == nullptr) {
    session_log().warn("nhận gói điều khiển không mong đợi thay vì ServerHello",
                       {{"other", proto::debug_string(reply)}});
    return SessionOutcome::reconnect();
  }
  if (auto target = foreign_target(hello->endpoints, options.requests)) {
    return SessionOutcome::fatal(Error("Edge trả về local_target không hợp lệ '" + *target +
                                       "' (không khớp với mục tiêu cục bộ CLI đã yêu cầu)"));
  }
  conn.routes = std::make_shared<RouteTable>(hello->endpoints);
  if (options.stats) publish(*options.stats, *hello);
  print_connection_banner(hello->session_id, hello->edge_code, hello->endpoints, options.inspector_url);
  conn.heartbeat = heartbeat_period(hello->heartbeat_interval_secs);
  return conn;
}

std::optional<Error> hello_too_large(const SessionOptions& options) {
  const std::size_t all = options.requests.size();
  const std::size_t size = hello_size(options, all);
  if (size <= proto::MAX_FRAME_LEN) return std::nullopt;
  std::size_t fit = 0, over = all;  // hello_size(fit) fits, hello_size(over) does not
  while (over - fit > 1) {
    const std::size_t mid = fit + (over - fit) / 2;
    (hello_size(options, mid) <= proto::MAX_FRAME_LEN ? fit : over) = mid;
  }
  return Error("Quá nhiều tunnel cho một kết nối: ClientHello của " + std::to_string(all) + " tunnel dài " +
               std::to_string(size) + " byte, vượt giới hạn khung " + std::to_string(proto::MAX_FRAME_LEN) +
               " byte; một ClientHello chỉ chứa được " + std::to_string(fit) +
               " tunnel đầu tiên. Hãy chia các tunnel ra nhiều tệp cấu hình.");
}

std::chrono::seconds heartbeat_period(std::uint16_t heartbeat_interval_secs) {
  return std::chrono::seconds(std::max<std::uint16_t>(heartbeat_interval_secs, 5));
}

}  // namespace orvantis::client
