#include "client/udp_relay.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/udp.hpp>

#include <mutex>
#include <unordered_map>

#include "net/dial.hpp"
#include "client/mux_io.hpp"
#include "client/route_table.hpp"
#include "client/udp_access.hpp"
#include "client/udp_limits.hpp"
#include "inspector/session_stats.hpp"
#include "platform/spawn.hpp"
#include "platform/change_feed.hpp"
#include "platform/log.hpp"
#include "proto/frame_io.hpp"
#include "platform/clock.hpp"
#include "platform/no_throw.hpp"

namespace orvantis::client {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using asio::ip::udp;
using Reply = std::pair<std::uint32_t, proto::Bytes>;
using ReplyQueue = asio::experimental::concurrent_channel<void(boost::system::error_code, Reply)>;

const log::Target& proxy_log() {
  static const log::Target target("orvantis_cli::client::proxy");
  return target;
}

// Shared by the relay loop and the peer tasks, hence the mutex. find hands out shared ownership,
// so a socket stays alive for its user even after it was removed.
struct PeerMap {
  std::mutex mutex;
  std::unordered_map<std::uint32_t, std::shared_ptr<udp::socket>> peers;

  std::shared_ptr<udp::socket> find(std::uint32_t id) {
    std::lock_guard lock(mutex);
    auto it = peers.find(id);
    return it == peers.end() ? nullptr : it->second;
  }
  std::size_t size() {
    std::lock_guard lock(mutex);
    return peers.size();
  }
  void insert(std::uint32_t id, std::shared_ptr<udp::socket> s) {
    std::lock_guard lock(mutex);
    peers[id] = std::move(s);
  }
  // Erases only when the id still leads to this very socket, so an ending task cannot drop a
  // successor with the same id.
  void remove(std::uint32_t id, const std::shared_ptr<udp::socket>& s) {
    std::lock_guard lock(mutex);
    if (auto it = peers.find(id); it != peers.end() && it->second == s) peers.erase(it);
  }
};

asio::awaitable<void> writer_task(mux::Stream stream, std::shared_ptr<ReplyQueue> replies,
                                  std::shared_ptr<inspector::TunnelCounters> counters) {
  for (;;) {
    auto [ec, reply] = co_await replies->async_receive(platform::kNoThrow);
    if (ec) co_return;
    const std::size_t size = reply.second.size();
    // A reply names no address: the client never writes one.
    proto::UdpDatagram datagram{reply.first, std::move(reply.second), std::nullopt};
    if (auto sent = co_await write_mux_frame(stream, datagram); !sent) co_return;
    if (counters) counters->bytes_out.fetch_add(size, std::memory_order_relaxed);
  }
}

// Keeps the UDP peer gauge and the connection's peer bound in step with the
// peer's socket (the bound was taken for it before).
struct PeerCount {
  std::shared_ptr<inspector::SessionStats> stats;
  std::shared_ptr<UdpLimits> limits;
  PeerCount(std::shared_ptr<inspector::SessionStats> s, std::shared_ptr<UdpLimits> l)
      : stats(std::move(s)), limits(std::move(l)) {
    // The gauge goes up here and down in the destructor; the peer slot is only given back, so
    // take_peer must have succeeded before one of these is made.
    if (stats) stats->udp_peer_opened();
  }
  ~PeerCount() {
    if (stats) stats->udp_peer_closed();
    limits->give_back_peer();
  }
  PeerCount(const PeerCount&) = delete;
  PeerCount& operator=(const PeerCount&) = delete;
};

asio::awaitable<void> peer_task(std::uint32_t id, std::shared_ptr<udp::socket> socket, std::shared_ptr<PeerMap> peers,
                                std::shared_ptr<ReplyQueue> replies, Signal stop,
                                std::shared_ptr<PeerCount> /*held while the peer lives*/) {
  std::vector<std::uint8_t> buffer(kUdpReceiveBuffer);
  for (;;) {
    // Index 0 is a reply, 1 the idle limit, 2 the stop signal. The idle time runs anew after each
    // reply from the service; datagrams sent to it do not extend it.
    auto event = co_await (socket->async_receive(asio::buffer(buffer), platform::kNoThrow) ||
                           platform::sleep_for(kUdpPeerIdle) || stop.wait());
    if (event.index() != 0) break;
    auto [ec, n] = std::get<0>(event);
    if (ec || n == 0) break;
    Reply reply{id, proto::Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n))};
    // Waits while the queue is full, which slows this peer down instead of letting memory grow;
    // fails once the queue is closed.
    auto [sec] = co_await replies->async_send(boost::system::error_code{}, std::move(reply), platform::kNoThrow);
    if (sec) break;
  }
  // Removed before closing, so the relay loop's next lookup misses and opens a new socket instead
  // of finding a closed one.
  peers->remove(id, socket);
  boost::system::error_code ignored;
  socket->close(ignored);
}

// A socket bound to a free port and connected to the first address that works.
asio::awaitable<Result<std::shared_ptr<udp::socket>>> open_peer_socket(const std::string& target) {
  auto ex = co_await asio::this_coro::executor;
  auto addresses = co_await net::resolve_local_udp(target);
  if (!addresses) co_return std::move(addresses).error();
  const bool v6 = udp_target_is_ipv6(target);
  boost::system::error_code ec;
  auto socket = std::make_shared<udp::socket>(ex);
  socket->open(v6 ? udp::v6() : udp::v4(), ec);
  if (!ec) socket->bind(udp::endpoint(v6 ? udp::v6() : udp::v4(), 0), ec);
  if (ec) co_return Error("không mở được ổ cắm UDP cục bộ", {ec.message()});
  boost::system::error_code last;
  for (const auto& entry : *addresses) {  // never empty: resolve_local_udp refuses that
    socket->connect(entry.endpoint(), last);
    if (!last) co_return socket;
  }
  co_return Error("không kết nối được ổ cắm UDP tới " + target, {last.message()});
}

// The tunnel's one relay stream; an error when it has one already.
Status claim_relay(UdpLimits& limits, const std::string& tunnel_id) {
  const auto claim = limits.claim_relay(tunnel_id);
  if (claim == UdpLimits::Claim::Granted) return {};
  if (claim == UdpLimits::Claim::Refused)
    proxy_log().warn("từ chối luồng UDP relay thứ hai của cùng một đường hầm", {{"tunnel_id", tunnel_id}});
  return Error("UDP tunnel " + tunnel_id + " already has a relay stream");
}

// Gives the claim back however the relay ends.
struct RelayClaim {
  UdpLimits& limits;
  const std::string& tunnel_id;
  ~RelayClaim() { limits.release_relay(tunnel_id); }
};

// However the relay ends (also when its task is dropped at shutdown), its peer
// and writer tasks are woken to end with it, so none is left waiting on it.
struct EndPeers {
  Signal& stop;
  std::shared_ptr<ReplyQueue>& replies;
  ~EndPeers() {
    stop.raise();
    replies->close();
  }
};

}  // namespace

bool udp_target_is_ipv6(const std::string& local_target) {
  // An IPv6 socket address is written "[addr]:port".
  if (local_target.size() < 4 || local_target.front() != '[') return false;
  const auto close = local_target.find("]:");
  if (close == std::string::npos) return false;
  boost::system::error_code ec;
  auto address = asio::ip::make_address(local_target.substr(1, close - 1), ec);
  return !ec && address.is_v6();
}

asio::awaitable<Status> run_udp_relay(mux::Stream& stream, const proto::UdpRelay& header, const RouteTable& routes,
                                      std::shared_ptr<inspector::SessionStats> stats) {
  auto endpoint = routes.get(header.tunnel_id);
  if (!endpoint) co_return Error("unknown UDP tunnel_id " + header.tunnel_id);
  const std::shared_ptr<UdpLimits>& limits = routes.udp_limits();  // the caller holds the table
  if (auto claimed = claim_relay(*limits, header.tunnel_id); !claimed) co_return claimed;
  const RelayClaim release{*limits, header.tunnel_id};
  auto ex = co_await asio::this_coro::executor;
  auto peers = std::make_shared<PeerMap>();
  auto replies = std::make_shared<ReplyQueue>(ex, kUdpReplyQueue);
  Signal stop;
  const EndPeers end_peers{stop, replies};
  const inspector::OpenStream counted(stats.get(), header.tunnel_id);
  std::shared_ptr<inspector::TunnelCounters> counters;
  if (stats) counters = stats->counters(header.tunnel_id);
  asio::co_spawn(ex, writer_task(stream, replies, counters), platform::log_task_failure("udp writer"));

  UdpPeerJudge judge(header.tunnel_id, platform::process_clock(), counters.get());

  MuxReadAdapter reader(stream);
  proto::FrameReader frames;
  Status result;
  for (;;) {
    auto datagram = co_await frames.read<proto::UdpDatagram>(reader);
    if (!datagram) break;  // the stream ended: not an error
    auto socket = peers->find(datagram->peer_id);
    if (!socket) {
      // No socket for a refused peer.
      if (!judge.admit(routes.gate(header.tunnel_id), datagram->peer_id, datagram->peer_addr)) continue;
      if (peers->size() >= kUdpPeerCap || !limits->take_peer()) {
        proxy_log().debug("dropped UDP datagram: CLI peer socket cap reached",
                          {{"peer_id", std::to_string(datagram->peer_id)}});
        continue;
      }
      auto count = std::make_shared<PeerCount>(stats, limits);
      auto opened = co_await open_peer_socket(endpoint->local_target);
      if (!opened) {
        result = std::move(opened).error();
        break;
      }
      socket = *opened;
      peers->insert(datagram->peer_id, socket);
      asio::co_spawn(ex, peer_task(datagram->peer_id, socket, peers, replies, stop, std::move(count)),
                     platform::log_task_failure("udp peer"));
    }
    boost::system::error_code ignored;
    socket->send(asio::buffer(datagram->payload), 0, ignored);  // a failed send drops the datagram
    if (counters && !ignored) counters->bytes_in.fetch_add(datagram->payload.size(), std::memory_order_relaxed);
  }
  co_return result;
}

}  // namespace orvantis::client
