// A UDP public socket: datagrams from every visitor travel on one relay
// stream, tagged with a peer id per visitor address; replies carry the id back.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>

#include <map>
#include <unordered_map>
#include <vector>

#include "proto/frame_io.hpp"
#include "proto/stream_header.hpp"
#include "tools/dev-edge/mux_frames.hpp"
#include "tools/dev-edge/tunnel.hpp"

namespace orvantis::dev_edge {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::udp;

// Visitor addresses and their ids. Ids count up and are never reused, so a
// late reply cannot reach a different visitor; the oldest-seen visitor is
// forgotten when the table is full.
class PeerTable {
 public:
  // Bounds memory: the 4097th distinct address makes id_of evict one entry before adding its own.
  static constexpr std::size_t cap = 4096;

  // Finds or creates the id for a visitor and marks it as just seen. ids_ and peers_ mirror each
  // other, so an entry must be added to or erased from both together.
  std::uint32_t id_of(const udp::endpoint& from) {
    // A logical clock, one tick per datagram, orders visitors by last use without reading the
    // time.
    ++clock_;
    if (auto it = ids_.find(from); it != ids_.end()) {
      peers_[it->second].last_seen = clock_;
      return it->second;
    }
    if (ids_.size() >= cap) forget_oldest();
    std::uint32_t id = next_id_++;
    ids_.emplace(from, id);
    peers_.emplace(id, Peer{from, clock_});
    return id;
  }

  // Null for an unknown or forgotten id. The pointer dangles once that entry is evicted, so copy
  // the address before suspending. A lookup does not refresh last_seen; only datagrams from the
  // visitor do.
  const udp::endpoint* find(std::uint32_t id) const {
    auto it = peers_.find(id);
    return it == peers_.end() ? nullptr : &it->second.address;
  }

 private:
  struct Peer {
    udp::endpoint address;
    std::uint64_t last_seen = 0;
  };

  // Linear scan for the smallest last_seen. Needs a non-empty table, which id_of ensures by
  // calling it only at cap.
  void forget_oldest() {
    auto oldest = peers_.begin();
    for (auto it = peers_.begin(); it != peers_.end(); ++it) {
      if (it->second.last_seen < oldest->second.last_seen) oldest = it;
    }
    ids_.erase(oldest->second.address);
    peers_.erase(oldest);
  }

  std::map<udp::endpoint, std::uint32_t> ids_;
  std::unordered_map<std::uint32_t, Peer> peers_;
  std::uint32_t next_id_ = 1;
  std::uint64_t clock_ = 0;
};

class UdpTunnel final : public Tunnel, public std::enable_shared_from_this<UdpTunnel> {
 public:
  UdpTunnel(udp::socket socket, mux::Session mux) : socket_(std::move(socket)), mux_(std::move(mux)) {}

  std::uint16_t port() const override { return socket_.local_endpoint().port(); }

  void start() override { asio::co_spawn(socket_.get_executor(), receive_loop(shared_from_this()), asio::detached); }

  // Closing the socket completes the pending receive with an error; receive_loop then sees the
  // closed socket and ends.
  void close() override {
    boost::system::error_code ignored;
    socket_.close(ignored);
    if (relay_) relay_.reset();
  }

 private:
  static awaitable<void> receive_loop(std::shared_ptr<UdpTunnel> self) {
    std::vector<std::uint8_t> buf(65536);
    udp::endpoint from;
    for (;;) {
      auto [ec, n] =
          co_await self->socket_.async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
      if (!self->socket_.is_open()) co_return;
      if (ec || self->suspended) continue;
      proto::UdpDatagram datagram;
      datagram.peer_id = self->peers_.id_of(from);
      datagram.payload.assign(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
      // Every datagram names its sender, so the client can judge it.
      datagram.peer_addr = proto::UdpPeerAddress{from.address().to_string(), from.port()};
      co_await self->forward(datagram);
    }
  }

  // The relay stream is opened with the first datagram and again after the
  // client has closed it.
  awaitable<void> forward(const proto::UdpDatagram& datagram) {
    // Too large for a frame with its address (an IPv6 datagram near 64 KiB):
    // dropped like a lost datagram, the relay kept.
    auto frame = frame_bytes(datagram);
    if (!frame) co_return;
    if (!relay_) {
      auto stream = mux_.open();
      if (!stream) co_return;
      relay_ = *stream;
      proto::StreamHeader header = proto::UdpRelay{endpoint.tunnel_id};
      if (!(co_await write_record(relay_, header))) co_return drop_relay(relay_);
      asio::co_spawn(socket_.get_executor(), reply_loop(shared_from_this(), relay_), asio::detached);
    }
    mux::Stream relay = relay_;
    if (!(co_await relay.write_all(*frame))) drop_relay(relay);
  }

  void drop_relay(mux::Stream& relay) {
    relay.reset();
    // Clears relay_ only if it is still the same stream, so a reply loop ending late cannot
    // discard a newer relay.
    if (relay_ && relay_.id() == relay.id()) relay_ = mux::Stream{};
  }

  static awaitable<void> reply_loop(std::shared_ptr<UdpTunnel> self, mux::Stream relay) {
    MuxReader reader(relay);
    proto::FrameReader frames;
    for (;;) {
      auto datagram = co_await frames.read<proto::UdpDatagram>(reader);
      if (!datagram) break;
      const udp::endpoint* to = self->peers_.find(datagram->peer_id);
      // The visitor was evicted or the id was never given out: drop the reply and keep the stream.
      if (!to) continue;
      // Copied because receive_loop may evict this peer while the send is suspended.
      udp::endpoint target = *to;
      co_await self->socket_.async_send_to(asio::buffer(datagram->payload), target,
                                           asio::as_tuple(asio::use_awaitable));
    }
    // Reached when no further datagram can be read; clearing relay_ lets the next visitor datagram
    // open a new stream.
    self->drop_relay(relay);
  }

  udp::socket socket_;
  mux::Session mux_;
  mux::Stream relay_;
  PeerTable peers_;
};

}  // namespace

Result<std::shared_ptr<Tunnel>> bind_udp_tunnel(const asio::any_io_executor& ex, mux::Session mux,
                                                const asio::ip::address& addr, std::uint16_t port) {
  udp::socket socket(ex);
  boost::system::error_code ec;
  udp::endpoint at(addr, port);
  // The address decides between IPv4 and IPv6. With port 0 the system picks a free port, which
  // port() then reports.
  socket.open(at.protocol(), ec);
  if (!ec) socket.bind(at, ec);
  if (ec) return Error("cannot bind UDP port " + std::to_string(port) + ": " + ec.message());
  return std::shared_ptr<Tunnel>(std::make_shared<UdpTunnel>(std::move(socket), std::move(mux)));
}

}  // namespace orvantis::dev_edge
