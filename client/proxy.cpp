#include "client/proxy.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <memory>
#include <optional>

#include "client/access_stream.hpp"
#include "client/http2_pass.hpp"
#include "client/http_record.hpp"
#include "client/http_relay.hpp"
#include "net/dial.hpp"
#include "client/mux_io.hpp"
#include "client/oidc_gate.hpp"
#include "client/origin_down.hpp"
#include "client/route_table.hpp"
#include "client/pump.hpp"
#include "client/session_log.hpp"
#include "client/static_folder.hpp"
#include "client/stream_slots.hpp"
#include "client/udp_relay.hpp"
#include "client/visitor_address.hpp"
#include "net/proxy_protocol.hpp"
#include "inspector/session_stats.hpp"
#include "inspector/store.hpp"
#include "proto/frame_io.hpp"
#include "platform/clock.hpp"
#include "platform/no_throw.hpp"
#include "platform/text.hpp"

namespace orvantis::client {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// One visitor's stream: what serving it takes besides the stream and the origin.
struct Visit {
  const proto::TcpStream& header;
  inspector::InspectorStore* recorder = nullptr;
  inspector::TunnelCounters* counters = nullptr;
  const RequestCheck* check = nullptr;  // the per-request access rules, when the tunnel has some
  inspector::SessionStats* stats = nullptr;
};

// The visitor's address as the Edge gave it ("[v6]:port" for IPv6).
std::string visitor_of(const proto::TcpStream& header) {
  return text::bracket_ipv6(header.peer_ip) + ":" + std::to_string(header.peer_port);
}

// The visitor's request head did not come in time: 408, and our end.
asio::awaitable<Status> answer_head_timeout(mux::Stream& stream, inspector::SessionStats* stats) {
  if (stats) stats->stream_reclaimed(inspector::Reclaim::HeadTimeout);
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(kHeadTimeoutAnswer.data()),
                                            kHeadTimeoutAnswer.size());
  auto written = co_await stream.write_all(bytes);
  if (!written) co_return written;
  co_return stream.close_write();
}

// What watches one stream while it is copied, made before the copy: the
// tunnel's counters and, on an HTTP tunnel, the request head's deadline and
// the inspector's capture when an inspector runs.
class StreamWatch {
 public:
  StreamWatch(const proto::AssignedEndpoint& endpoint, const Visit& visit)
      : http_(endpoint.protocol == proto::TunnelProtocol::Http), counters_(visit.counters) {
    if (http_ && visit.recorder) capture_.emplace(*visit.recorder, visit.header);
  }
  StreamWatch(const StreamWatch&) = delete;
  StreamWatch& operator=(const StreamWatch&) = delete;

  Hooks hooks() { return {capture_ ? &*capture_ : nullptr, counters_, http_ ? &head_ : nullptr}; }
  // The copy is over: the capture's last figures, then a 408 when the
  // visitor's request head did not come in time.
  asio::awaitable<Status> finish(mux::Stream& stream, const Status& copied, inspector::SessionStats* stats) {
    if (capture_) capture_->finish();
    if (head_.expired()) co_return co_await answer_head_timeout(stream, stats);
    co_return copied;
  }

 private:
  bool http_;
  inspector::TunnelCounters* counters_;
  HeadDeadline head_;
  std::optional<ConnectionRecorder> capture_;
};

// A connection's one copy, with its hooks made first; `relay` when heads are read.
template <class Local>
asio::awaitable<Status> copy_watched(mux::Stream& stream, Local& local, const proto::AssignedEndpoint& endpoint,
                                     const Visit& visit, const RelayRules* relay = nullptr) {
  StreamWatch watch(endpoint, visit);
  const Link<Local> link{stream, local, watch.hooks(), relay};
  Status copied;
  if (relay) {
    copied = co_await relay_http(link);
  } else {
    copied = co_await copy_both(link);
  }
  co_return co_await watch.finish(stream, copied, visit.stats);
}

// The origin did not take the connection: a rate-limited warning, and for
// HTTP a page that says so.
asio::awaitable<Error> origin_down(mux::Stream& stream, const proto::AssignedEndpoint& endpoint,
                                   const proto::TcpStream& header, const Error& error) {
  if (origin_warning_due(endpoint.local_target)) {
    session_log().warn(
        "không kết nối được tới dịch vụ cục bộ",
        {{"tunnel_id", header.tunnel_id}, {"local_target", endpoint.local_target}, {"error", error.full_text()}});
  }
  // The error is returned even after the page went out, so each refused connection still reaches
  // the debug log while the warning above is held to its rate.
  if (endpoint.protocol == proto::TunnelProtocol::Http) co_await answer_origin_down(stream, endpoint.local_target);
  co_return error.context("connect to local target " + endpoint.local_target);
}

// The public URL's scheme, for the forwarding headers.
std::string scheme_of(const proto::AssignedEndpoint& endpoint) {
  return endpoint.public_url.starts_with("http://") ? "http" : "https";
}

std::string origin_host(const config::OriginAddress& address) {
  if (address.kind == config::OriginKind::Unix) return "localhost";
  return text::bracket_ipv6(address.host) + ":" + address.port;
}

bool edits_heads(const proto::AssignedEndpoint& endpoint, const config::OriginOptions& options) {
  return endpoint.protocol == proto::TunnelProtocol::Http && (options.edits_requests() || options.edits_responses());
}

// Whether the relay reads each head: to edit it, or to judge it by the access rules.
bool reads_heads(const proto::AssignedEndpoint& endpoint, const config::OriginOptions& options) {
  return endpoint.protocol == proto::TunnelProtocol::Http && options.reads_heads();
}

// Overloaded for both kinds of local connection, so serve_connected stays one template. A socket
// whose peer has already gone makes remote_endpoint fail; the error_code form turns that into
// nullopt where the plain form would throw.
std::optional<tcp::endpoint> remote_of(tcp::socket& socket) {
  boost::system::error_code ec;
  auto endpoint = socket.remote_endpoint(ec);
  return ec ? std::nullopt : std::optional(endpoint);
}
std::optional<tcp::endpoint> remote_of(net::OriginStream& stream) { return stream.remote_endpoint(); }

// A connection to an origin with options: the PROXY header first, then the
// copy, through the HTTP relay when heads are edited or judged.
template <class Local>
asio::awaitable<Status> serve_connected(mux::Stream& stream, Local& local, const proto::AssignedEndpoint& endpoint,
                                        const config::Origin& origin, const Visit& visit, bool http2) {
  const proto::TcpStream& header = visit.header;
  const config::OriginOptions& options = origin.options;
  if (options.proxy_protocol != config::ProxyProtocol::None) {
    const std::string preface =
        net::proxy_protocol_header(options.proxy_protocol, header.peer_ip, header.peer_port, remote_of(local));
    if (auto sent = co_await local_io::write_all(local, text::bytes_of(preface)); !sent)
      co_return sent.error().context("send PROXY header to " + endpoint.local_target);
  }
  if (http2 && edits_heads(endpoint, options)) warn_http2_skips(header.tunnel_id, options);
  if (!reads_heads(endpoint, options) || http2) co_return co_await copy_watched(stream, local, endpoint, visit);
  const RelayRules rules{options, {header.peer_ip, scheme_of(endpoint), origin_host(origin.address), visit.check}};
  co_return co_await copy_watched(stream, local, endpoint, visit, &rules);
}

// Whether the visitor's connection is HTTP/2, where that changes how it is
// served: head edits (skipped) and a TLS origin's ALPN.
asio::awaitable<bool> visitor_speaks_http2(mux::Stream& stream, const proto::AssignedEndpoint& endpoint,
                                           const config::Origin& origin) {
  using namespace asio::experimental::awaitable_operators;
  const bool tls = origin.address.kind == config::OriginKind::Tls;
  if (!tls && !reads_heads(endpoint, origin.options)) co_return false;
  // First bytes that stay ambiguous ("P" and no more) are taken for HTTP/1
  // after a head's time: its own deadline then runs from those bytes.
  auto raced = co_await (opens_with_http2(stream) || platform::sleep_for(kHeadDeadline));
  co_return raced.index() == 0 && std::get<0>(raced);
}

// A tunnel whose origin is not a plain "host:port" without options.
asio::awaitable<Status> serve_origin(mux::Stream& stream, const proto::AssignedEndpoint& endpoint,
                                     const config::Origin& origin, const Visit& visit) {
  const proto::TcpStream& header = visit.header;
  const config::OriginAddress& address = origin.address;
  if (address.kind == config::OriginKind::Folder) {
    const FolderOptions folder{address.path, origin.options.file_listing, visit.check, visit.stats};
    co_return co_await serve_folder(stream, folder, header, visit.recorder);
  }
  const bool http2 = co_await visitor_speaks_http2(stream, endpoint, origin);
  // Its frames cannot be judged request by request: passing them would skip the password.
  if (http2 && visit.check) co_return co_await refuse_http2(stream, *visit.check);
  if (address.kind == config::OriginKind::Tcp) {  // a socket of its own: the common case stays direct
    const std::string target = origin_host(address);
    auto local = co_await net::connect_local_tcp(target);
    if (!local) co_return co_await origin_down(stream, endpoint, header, local.error());
    co_return co_await serve_connected(stream, *local, endpoint, origin, visit, http2);
  }
  const auto alpn = http2 ? net::OriginAlpn::Http2 : net::OriginAlpn::Http1;
  auto local = co_await net::connect_origin(address, origin.options.tls, alpn);
  if (!local) co_return co_await origin_down(stream, endpoint, header, local.error());
  co_return co_await serve_connected(stream, *local, endpoint, origin, visit, http2);
}

asio::awaitable<Status> serve_tcp_stream(mux::Stream& stream, const proto::TcpStream& header, RouteTable& routes,
                                         inspector::InspectorStore* recorder, inspector::SessionStats* stats) {
  auto endpoint = routes.get(header.tunnel_id);
  if (!endpoint) co_return Error("unknown tunnel_id " + header.tunnel_id);
  const inspector::OpenStream counted(stats, header.tunnel_id);
  // The access rules, before the origin is dialled; the slot is held to the stream's end.
  // Then each request, when rates, passwords or a sign-in judge them.
  const bool http = endpoint->protocol == proto::TunnelProtocol::Http;
  const RefusalNotes notes{&header, counted.counters(), recorder};
  std::optional<ConnectionSlot> slot;
  const std::shared_ptr<AccessGate> gate = routes.gate(header.tunnel_id);
  if (gate) {
    auto admitted = co_await admit_stream(stream, gate, http, notes);
    if (!admitted) co_return Status{};
    slot = std::move(admitted);
  }
  std::shared_ptr<AccessGate> per_request = gate && gate->rules().reads_requests() ? gate : nullptr;
  std::shared_ptr<SignIn> sign_in = http ? routes.sign_in(header.tunnel_id) : nullptr;
  std::optional<RequestCheck> check;
  if (http && (per_request || sign_in))
    check = RequestCheck{std::move(per_request), notes, {}, std::move(sign_in), endpoint->public_url};
  const Visit visit{header, recorder, counted.counters(), check ? &*check : nullptr, stats};
  if (auto origin = routes.origin(header.tunnel_id)) {
    // An origin that asks for a sign-in the session was not started with is never served without one.
    if (origin->options.oidc.active() && !(check && check->sign_in))
      co_return Error("tunnel cần đăng nhập OIDC chưa được khởi tạo");
    co_return co_await serve_origin(stream, *endpoint, *origin, visit);
  }
  auto local = co_await net::connect_local_tcp(endpoint->local_target);
  if (!local) co_return co_await origin_down(stream, *endpoint, header, local.error());
  co_return co_await copy_watched(stream, *local, *endpoint, visit);
}

// The header with its peer_ip checked: an Edge's bytes there reach headers,
// PROXY lines, logs and the inspector only as an address or "unknown".
proto::TcpStream checked(const proto::TcpStream& announced) {
  proto::TcpStream header = announced;
  header.peer_ip = checked_peer_ip(announced.peer_ip);
  if (header.peer_ip == "unknown" && announced.peer_ip != "unknown") {
    constexpr std::size_t kShown = 64;
    session_log().debug("peer_ip from the Edge is not an address",
                        {{"tunnel_id", header.tunnel_id},
                         {"peer_ip", text::printable(std::string_view(announced.peer_ip).substr(0, kShown))}});
  }
  return header;
}

// After our end, the visitor's: what it still sends is dropped. The stream
// keeps its place among the watched ones until then, so under slot pressure
// a visitor that never closes loses it like any idle one.
asio::awaitable<void> until_visitor_ends(mux::Stream& stream) {
  (void)stream.close_write();  // ours is done, whichever way it ended (already, often)
  std::array<std::uint8_t, 512> dropped;
  for (;;) {
    auto got = co_await stream.read_some(dropped);
    if (!got || *got == 0) co_return;
  }
}

std::optional<StreamSlots::Ticket> watch(StreamSlots* slots, mux::Stream& stream, const proto::TcpStream& header,
                                         const RouteTable& routes) {
  if (!slots) return std::nullopt;
  const auto endpoint = routes.get(header.tunnel_id);
  const bool http = endpoint && endpoint->protocol == proto::TunnelProtocol::Http;
  return slots->admit(stream, header.peer_ip, http);
}

}  // namespace

asio::awaitable<void> serve_inbound_stream(mux::Stream stream, std::shared_ptr<RouteTable> routes,
                                           std::shared_ptr<inspector::InspectorStore> recorder,
                                           std::shared_ptr<inspector::SessionStats> stats,
                                           std::shared_ptr<void> in_flight, std::shared_ptr<StreamSlots> slots) {
  MuxReadAdapter reader(stream);
  auto header = co_await proto::read_frame<proto::StreamHeader>(reader);
  if (!header) {
    session_log().debug("inbound data stream closed", {{"error", proto::to_string(header.error())}});
    co_return;
  }
  if (auto* relay = std::get_if<proto::UdpRelay>(&*header)) {
    // A relay carries datagrams for as long as the tunnel lives: there is no
    // transfer for a graceful stop to let finish.
    in_flight.reset();
    auto relayed = co_await run_udp_relay(stream, *relay, *routes, stats);
    if (!relayed)
      session_log().debug("inbound data stream closed",
                          {{"error", relayed.error().full_text()}, {"tunnel_id", relay->tunnel_id}});
    co_return;
  }
  const proto::TcpStream tcp_header = checked(std::get<proto::TcpStream>(*header));
  const auto ticket = watch(slots.get(), stream, tcp_header, *routes);
  auto served = co_await serve_tcp_stream(stream, tcp_header, *routes, recorder.get(), stats.get());
  if (!served) {
    session_log().debug("inbound data stream closed", {{"error", served.error().full_text()},
                                                       {"tunnel_id", tcp_header.tunnel_id},
                                                       {"visitor", visitor_of(tcp_header)}});
  }
  if (ticket) co_await until_visitor_ends(stream);
}

}  // namespace orvantis::client
