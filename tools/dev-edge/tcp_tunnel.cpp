// A TCP public listener: each visitor gets its own stream, opened with a
// TcpStream header and then carrying the raw bytes both ways.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <vector>

#include "proto/stream_header.hpp"
#include "tools/dev-edge/mux_frames.hpp"
#include "tools/dev-edge/tunnel.hpp"

namespace orvantis::dev_edge {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

// Allocated once per direction, so a visitor being carried takes two of these, 128 KiB.
constexpr std::size_t copy_buffer = 64 * 1024;
// The kernel doubles it; what a stalled visitor's socket holds on our side.
constexpr int visitor_send_buffer = 64 * 1024;

// A stream that failed is a cut: the visitor reads a reset, never an end.
void abort_visitor(tcp::socket& visitor) {
  // With a linger time of 0, close discards unsent data and sends RST instead of FIN. Without it,
  // a cut transfer would look complete to the visitor.
  boost::system::error_code ignored;
  visitor.set_option(asio::socket_base::linger(true, 0), ignored);
  visitor.close(ignored);
}

// Visitor to client; the visitor's FIN becomes the stream's FIN.
awaitable<void> visitor_to_stream(tcp::socket& visitor, mux::Stream stream) {
  std::vector<std::uint8_t> buf(copy_buffer);
  for (;;) {
    auto [ec, n] = co_await visitor.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    // Only this direction ends here. The visitor may have half-closed after its request and still
    // be reading the answer, so its socket stays open.
    if (ec == asio::error::eof) {
      (void)stream.close_write();
      co_return;
    }
    // The next read waits until write_all is done with buf, so the bytes are not overwritten while
    // they are being sent.
    if (ec || !(co_await stream.write_all({buf.data(), n}))) break;
  }
  // Reached only on failure. Closing the visitor also aborts a write the other direction has
  // pending on it, so that stream_to_visitor does not hang there.
  stream.reset();
  abort_visitor(visitor);
}

awaitable<void> stream_to_visitor(mux::Stream stream, tcp::socket& visitor) {
  std::vector<std::uint8_t> buf(copy_buffer);
  boost::system::error_code ignored;
  for (;;) {
    auto n = co_await stream.read_some(buf);
    // A read of zero bytes is the client's orderly end and becomes a FIN to the visitor; an error
    // falls through to the reset below.
    if (n && *n == 0) {
      visitor.shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
    if (!n) break;
    // Writes all n bytes before the stream is read again. A visitor that stops reading therefore
    // stops the reads from its stream as well.
    auto [ec, written] =
        co_await asio::async_write(visitor, asio::buffer(buf.data(), *n), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
  }
  stream.reset();
  abort_visitor(visitor);
}

class TcpTunnel final : public Tunnel, public std::enable_shared_from_this<TcpTunnel> {
 public:
  TcpTunnel(tcp::acceptor acceptor, mux::Session mux, bool back_pressure)
      : acceptor_(std::move(acceptor)), mux_(std::move(mux)), back_pressure_(back_pressure) {}

  // Valid only while the acceptor is open; on a closed one local_endpoint throws.
  std::uint16_t port() const override { return acceptor_.local_endpoint().port(); }

  // shared_from_this needs an owning shared_ptr, which bind_tcp_tunnel provides. The endpoint has
  // to be filled in before this call, as carry reads its tunnel_id.
  void start() override { asio::co_spawn(acceptor_.get_executor(), accept_loop(shared_from_this()), asio::detached); }

  void close() override {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
  }

 private:
  static awaitable<void> accept_loop(std::shared_ptr<TcpTunnel> self) {
    for (;;) {
      auto [ec, visitor] = co_await self->acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec == asio::error::operation_aborted || !self->acceptor_.is_open()) co_return;
      if (ec) continue;
      if (self->suspended) continue;  // the visitor socket closes here
      // Each visitor gets its own coroutine, so a slow one does not hold up the next accept.
      asio::co_spawn(self->acceptor_.get_executor(), carry(self, std::move(visitor)), asio::detached);
    }
  }

  static awaitable<void> carry(std::shared_ptr<TcpTunnel> self, tcp::socket visitor) {
    boost::system::error_code ec;
    auto peer = visitor.remote_endpoint(ec);
    if (ec) co_return;
    visitor.set_option(tcp::no_delay(true), ec);
    if (self->back_pressure_) visitor.set_option(asio::socket_base::send_buffer_size(visitor_send_buffer), ec);
    auto stream = self->mux_.open();
    if (!stream) {
      abort_visitor(visitor);
      co_return;
    }
    proto::StreamHeader header =
        proto::TcpStream{self->endpoint.tunnel_id, self->peer_ip.value_or(peer.address().to_string()), peer.port()};
    if (!(co_await write_record(*stream, header))) {
      stream->reset();
      abort_visitor(visitor);
      co_return;
    }
    co_await (visitor_to_stream(visitor, *stream) && stream_to_visitor(*stream, visitor));
  }

  tcp::acceptor acceptor_;
  mux::Session mux_;
  bool back_pressure_;
};

}  // namespace

// The socket is already listening on return, and port() gives the real number even when port was
// 0. Visitors queue in the kernel until start() runs the accept loop.
Result<std::shared_ptr<Tunnel>> bind_tcp_tunnel(const asio::any_io_executor& ex, mux::Session mux,
                                                const asio::ip::address& addr, std::uint16_t port, bool back_pressure) {
  tcp::acceptor acceptor(ex);
  boost::system::error_code ec;
  tcp::endpoint at(addr, port);
  acceptor.open(at.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(at, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error("cannot listen on TCP port " + std::to_string(port) + ": " + ec.message());
  return std::shared_ptr<Tunnel>(std::make_shared<TcpTunnel>(std::move(acceptor), std::move(mux), back_pressure));
}

}  // namespace orvantis::dev_edge
