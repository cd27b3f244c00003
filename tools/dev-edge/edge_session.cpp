#include "net/tls_stream.hpp"
#include "tools/dev-edge/edge_session.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>
#include <chrono>
#include <random>

#include "platform/console.hpp"
#include "proto/frame_io.hpp"
#include "tools/dev-edge/mux_frames.hpp"
#include "tools/dev-edge/text.hpp"

namespace orvantis::dev_edge {
namespace {

namespace asio = boost::asio;
using asio::awaitable;

// Time a client gets from TCP accept to its ClientHello, and to close after a rejection.
constexpr std::chrono::seconds hello_time{15};
constexpr std::chrono::seconds reject_linger{5};
// Counted in frames, not bytes. A full outbox makes queue() drop the client.
constexpr std::size_t outbox_size = 256;

std::string random_id() {
  std::random_device rd;
  std::uniform_int_distribution<std::uint64_t> dist;
  // Sixteen hex digits and the terminating null. Leading zeros are kept, so ids all have the same
  // length.
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(dist(rd)));
  return buf;
}

// With back-pressure credit goes back only as the visitor takes the bytes
// (tcp_tunnel.cpp), and the mux tunes each window as the client does: it grows
// while the visitor keeps up and the round trip calls for it, within the
// connection's budget, and a visitor that stops reading holds at most its
// share. Without it, growth has no budget of its own.
mux::Config mux_config(const Options& o) {
  mux::Config config;
  if (o.no_back_pressure) config.window_budget = config.connection_window;
  return config;
}

std::uint64_t now_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

}  // namespace

// Leaves out sessions that are still shaking hands, were rejected or have ended, so admin commands
// reach only clients that were greeted.
std::vector<std::shared_ptr<EdgeSession>> EdgeState::live_sessions() {
  auto out = all_sessions();
  std::erase_if(out, [](const auto& s) { return !s->greeted() || s->finished(); });
  return out;
}

std::vector<std::shared_ptr<EdgeSession>> EdgeState::all_sessions() {
  std::vector<std::shared_ptr<EdgeSession>> out;
  // Sessions do not take themselves off the list; the entries of destroyed ones are cleared away
  // whenever the list is read.
  std::erase_if(sessions, [](const auto& w) { return w.expired(); });
  for (auto& w : sessions) {
    if (auto s = w.lock()) out.push_back(std::move(s));
  }
  return out;
}

// The outbox takes its executor from the socket in the initializer list, which runs before the
// body moves the socket away.
EdgeSession::EdgeSession(EdgeState& state, asio::ssl::context& tls, asio::ip::tcp::socket socket)
    : state_(state), id_(random_id()), outbox_(socket.get_executor(), outbox_size) {
  tls_.emplace(std::move(socket), tls);
}

// `self` is taken by value, so the coroutine owns the session until it returns. It must be held by
// a shared pointer from the start, as arm_deadline and the writer ask for one.
awaitable<void> EdgeSession::run(std::shared_ptr<EdgeSession> self) {
  self->state_.sessions.push_back(self);
  // Armed before the handshake, so the time covers TLS, the opening of the first stream and the
  // hello together.
  self->arm_deadline(hello_time);
  std::optional<proto::ClientHello> hello;
  if (co_await self->handshake()) hello = co_await self->read_hello();
  if (!hello) co_return self->finish();
  if (auto rejection = self->check_hello(*hello)) co_return co_await self->reject(*rejection);
  auto granted = self->grant(*hello);
  if (auto* refused = std::get_if<proto::ServerReject>(&granted)) co_return co_await self->reject(*refused);
  // From here on a pending deadline does nothing and admin commands reach the session. A rejected
  // client never gets this far.
  self->greeted_ = true;
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, self->writer(), asio::detached);
  asio::co_spawn(ex, self->refuse_client_streams(), asio::detached);
  self->send(std::get<proto::ServerHello>(std::move(granted)));
  for (auto& t : self->tunnels_) console::out(tunnel_line(*t, self->state_.options.public_bind));
  console::out("session " + self->id_ + " accepted " + std::to_string(self->tunnels_.size()) + "\n");
  co_await self->control_loop();
  self->finish();
}

awaitable<bool> EdgeSession::handshake() {
  auto [ec] = co_await tls_->async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
  if (ec) {
    console::err("dev-edge: TLS handshake failed: " + ec.message() + "\n");
    co_return false;
  }
  mux_ = mux::Session::start(net::make_byte_stream(std::move(*tls_)), mux::Mode::server, mux_config(state_.options));
  // The stream now belongs to the mux. With tls_ empty, drop() closes the connection through mux_
  // alone.
  tls_.reset();
  auto first = co_await mux_.accept();
  if (!first) co_return false;
  // The first stream the client opens is the control stream by definition; refuse_client_streams
  // resets later ones.
  control_ = *first;
  co_return true;
}

awaitable<std::optional<proto::ClientHello>> EdgeSession::read_hello() {
  MuxReader in(control_);
  auto message = co_await proto::read_frame<proto::ControlMessage>(in);
  if (!message) {
    console::err("dev-edge: no ClientHello: " + proto::to_string(message.error()) + "\n");
    co_return std::nullopt;
  }
  if (auto* hello = std::get_if<proto::ClientHello>(&*message)) co_return std::move(*hello);
  console::err("dev-edge: expected ClientHello, got " + std::string(proto::variant_name(*message)) + "\n");
  co_return std::nullopt;
}

// The token is checked first, so a client with a wrong one does not use up a planned rejection.
// With `reject_times` at 2 the first two clients are turned away and the third passes; 0 turns
// away every one.
std::optional<proto::ServerReject> EdgeSession::check_hello(const proto::ClientHello& hello) {
  const Options& o = state_.options;
  if (!o.token.empty() && hello.token != o.token) {
    return proto::ServerReject{proto::RejectCode::Unauthorized, "invalid token"};
  }
  if (o.reject && (o.reject_times == 0 || state_.rejected < o.reject_times)) {
    ++state_.rejected;
    return proto::ServerReject{*o.reject, o.reject_message};
  }
  return std::nullopt;
}

// Writes straight to the control stream, which is possible because the writer starts only after a
// greeting. Tunnels that exist by now are closed before the client hears of the refusal.
awaitable<void> EdgeSession::reject(const proto::ServerReject& rejection) {
  console::out("session " + id_ + " rejected " + std::string(proto::to_string(rejection.code)) + "\n");
  for (auto& t : tunnels_) t->close();
  tunnels_.clear();
  // Named: GCC 12 destroys some temporaries of a co_await expression twice.
  const proto::ControlMessage message{rejection};
  if (co_await write_record(control_, message)) (void)control_.close_write();
  // The client hangs up on a rejection; one that does not is cut off.
  arm_deadline(reject_linger);
  // Returns when the client hangs up or when the deadline has closed the mux.
  co_await mux_.wait_closed();
  finish();
}

awaitable<void> EdgeSession::control_loop() {
  MuxReader in(control_);
  proto::FrameReader frames;
  for (;;) {
    auto message = co_await frames.read<proto::ControlMessage>(in);
    // A failed read or the end of the stream leaves the loop, and run() then finishes the session.
    if (!message) co_return;
    // Heartbeats are the only client message with an answer; the rest mean nothing here.
    if (auto* beat = std::get_if<proto::Heartbeat>(&*message)) {
      console::out("heartbeat " + id_ + " " + std::to_string(beat->timestamp_ms) + "\n");
      send(proto::HeartbeatAck{now_ms()});
    }
  }
}

// The only place that writes to the control stream after the greeting, so frames cannot mix. It
// runs detached and therefore holds its own pointer to the session.
awaitable<void> EdgeSession::writer() {
  auto self = shared_from_this();
  for (;;) {
    auto [ec, frame] = co_await outbox_.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    // An empty frame is the mark queued by close_control(), not data. It finishes the sending side
    // after the frames queued before it.
    if (frame.empty()) {
      (void)control_.close_write();
    } else if (!(co_await control_.write_all(frame))) {
      co_return drop();
    }
  }
}

awaitable<void> EdgeSession::refuse_client_streams() {
  auto self = shared_from_this();
  for (;;) {
    auto stream = co_await mux_.accept();
    if (!stream) co_return;
    stream->reset();
  }
}

void EdgeSession::arm_deadline(std::chrono::seconds after) {
  // The lambda captures nothing and takes its values as parameters. Those are copied into the
  // coroutine, whereas captures would vanish with the lambda when this function returns.
  auto cut_off = [](std::weak_ptr<EdgeSession> weak, std::chrono::seconds after) -> awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, after);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    // Timers are not cancelled. Each one fires and then looks: a destroyed session or a greeted
    // one is left alone. The weak pointer keeps the timer from prolonging the session's life.
    auto self = weak.lock();
    if (self && !self->greeted_) self->drop();
  };
  asio::co_spawn(outbox_.get_executor(), cut_off(weak_from_this(), after), asio::detached);
}

void EdgeSession::send(const proto::ControlMessage& message) {
  auto frame = frame_bytes(message);
  // A message that cannot be encoded is left out without a word, and the session goes on.
  if (frame) queue(std::move(*frame));
}

// The payload is framed as given, without a check that it decodes, so a test can send bytes that
// are no valid message.
void EdgeSession::send_raw(proto::ByteSpan payload) { queue(frame_of_payload(payload)); }

namespace {
awaitable<void> flood_relay(mux::Session mux, std::string tunnel_id, std::uint32_t first_peer, std::uint32_t peers) {
  auto opened = mux.open();
  if (!opened) co_return;
  mux::Stream stream = *opened;
  const proto::StreamHeader header = proto::UdpRelay{std::move(tunnel_id)};
  if (!(co_await write_record(stream, header))) co_return;
  for (std::uint32_t p = 0; p < peers; ++p) {
    const proto::UdpDatagram datagram{first_peer + p, proto::Bytes{'x'}, std::nullopt};
    if (!(co_await write_record(stream, datagram))) co_return;
  }
  MuxReader reader(stream);  // held open until the client ends it; replies are dropped
  std::array<std::uint8_t, 4096> buf;
  for (;;) {
    auto [ec, n] = co_await reader.async_read_some(asio::buffer(buf), 0);
    if (ec) co_return;
  }
}
}  // namespace

// Gives each relay its own range of peer numbers. With 3 peers, relay 0 uses 1 to 3 and relay 1
// uses 4 to 6, so no number appears in two relays.
void EdgeSession::flood_udp(const std::string& tunnel_id, std::uint32_t relays, std::uint32_t peers) {
  for (std::uint32_t r = 0; r < relays; ++r)
    asio::co_spawn(outbox_.get_executor(), flood_relay(mux_, tunnel_id, r * peers + 1, peers), asio::detached);
}

void EdgeSession::close_control() { queue({}); }

// Does not wait: the frame is either taken at once or the client is cut off. After finish() the
// outbox is closed, so later frames are discarded here.
void EdgeSession::queue(proto::Bytes frame) {
  if (finished_) return;
  // A client that leaves this many frames unread is not listening any more.
  if (!outbox_.try_send(boost::system::error_code{}, std::move(frame))) drop();
}

// Which of the two exists depends on how far the handshake came: tls_ before it is complete, mux_
// afterwards. Nothing is marked as finished here; that is left to finish().
void EdgeSession::drop() {
  boost::system::error_code ignored;
  if (mux_) mux_.close();
  if (tls_) tls_->lowest_layer().close(ignored);
}

// The flag is set first, so a second call does nothing. Closing the outbox ends the writer's wait,
// and drop() then cuts the connection. The closing line is printed only for greeted sessions,
// matching the "accepted" line from run().
void EdgeSession::finish() {
  if (finished_) return;
  finished_ = true;
  for (auto& t : tunnels_) t->close();
  outbox_.close();
  drop();
  if (greeted_) console::out("session " + id_ + " closed\n");
}

}  // namespace orvantis::dev_edge
