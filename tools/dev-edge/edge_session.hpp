#pragma once
// One client connection: TLS, Yamux in server mode, the hello exchange, the
// public listeners it was granted, and the control stream until it ends.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "mux/session.hpp"
#include "proto/control.hpp"
#include "tools/dev-edge/options.hpp"
#include "tools/dev-edge/tunnel.hpp"

namespace orvantis::dev_edge {

class EdgeSession;

// What sessions share for the life of the server.
struct EdgeState {
  explicit EdgeState(const Options& o) : options(o) {}
  const Options& options;
  std::uint32_t next_tunnel = 1;
  std::uint32_t rejected = 0;
  std::vector<std::weak_ptr<EdgeSession>> sessions;

  // Greeted and not yet finished.
  std::vector<std::shared_ptr<EdgeSession>> live_sessions();
  // Every connection, also those still in TLS or hello; for shutdown.
  std::vector<std::shared_ptr<EdgeSession>> all_sessions();
};

class EdgeSession : public std::enable_shared_from_this<EdgeSession> {
 public:
  using TlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

  EdgeSession(EdgeState& state, boost::asio::ssl::context& tls, boost::asio::ip::tcp::socket socket);

  static boost::asio::awaitable<void> run(std::shared_ptr<EdgeSession> self);

  const std::string& id() const { return id_; }
  bool greeted() const { return greeted_; }
  bool finished() const { return finished_; }
  const std::vector<std::shared_ptr<Tunnel>>& tunnels() const { return tunnels_; }

  // Admin actions. Control messages are queued behind earlier ones.
  void send(const proto::ControlMessage& message);
  void send_raw(proto::ByteSpan payload);
  void close_control();
  void drop();
  // What a hostile Edge could do: `relays` relay streams for one UDP tunnel
  // at once, each carrying datagrams from `peers` peers, held open.
  void flood_udp(const std::string& tunnel_id, std::uint32_t relays, std::uint32_t peers);

 private:
  boost::asio::awaitable<bool> handshake();
  boost::asio::awaitable<std::optional<proto::ClientHello>> read_hello();
  std::optional<proto::ServerReject> check_hello(const proto::ClientHello& hello);
  // A ServerHello with a bound listener per request, or why not.
  std::variant<proto::ServerHello, proto::ServerReject> grant(const proto::ClientHello& hello);
  std::variant<std::shared_ptr<Tunnel>, proto::ServerReject> open_tunnel(const proto::TunnelRequest& request,
                                                                         std::size_t index);
  Result<std::shared_ptr<Tunnel>> bind_public(const proto::TunnelRequest& request, std::size_t index);
  boost::asio::awaitable<void> reject(const proto::ServerReject& rejection);
  boost::asio::awaitable<void> control_loop();
  boost::asio::awaitable<void> writer();
  boost::asio::awaitable<void> refuse_client_streams();
  void arm_deadline(std::chrono::seconds after);
  void queue(proto::Bytes frame);
  void finish();

  EdgeState& state_;
  std::string id_;
  std::optional<TlsStream> tls_;
  mux::Session mux_;
  mux::Stream control_;
  boost::asio::experimental::channel<void(boost::system::error_code, proto::Bytes)> outbox_;
  std::vector<std::shared_ptr<Tunnel>> tunnels_;
  bool greeted_ = false;
  bool finished_ = false;
};

}  // namespace orvantis::dev_edge
