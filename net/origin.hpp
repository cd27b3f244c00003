#pragma once
// Reaching a tunnel's local service: over TCP, TLS or a Unix socket, as one
// stream type for the forwarding code and the inspector's replay.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <optional>
#include <span>
#include <string>

#include "net/byte_stream.hpp"
#include "net/origin_address.hpp"
#include "platform/error.hpp"

namespace orvantis::net {

// A connection to an origin, whatever carries it.
class OriginStream {
 public:
  class Impl;
  explicit OriginStream(std::unique_ptr<Impl> impl);
  OriginStream(OriginStream&&) noexcept;
  OriginStream& operator=(OriginStream&&) noexcept;
  ~OriginStream();

  boost::asio::awaitable<IoResult> read_some(boost::asio::mutable_buffer buffer);
  // Writes some of the buffers, as a socket's write_some does.
  boost::asio::awaitable<IoResult> write_some(std::span<const boost::asio::const_buffer> buffers);
  boost::asio::awaitable<IoResult> write_all(boost::asio::const_buffer buffer);
  // Ends our direction (TLS: close_notify); reads go on.
  boost::asio::awaitable<void> shutdown_send();
  void close();
  // Closes with a reset where the transport has one (TCP, TLS over TCP): a cut.
  void abort();
  // The address the connection reached (TCP and TLS; none for a Unix socket).
  std::optional<boost::asio::ip::tcp::endpoint> remote_endpoint() const;

 private:
  std::unique_ptr<Impl> impl_;
};

// The protocol a TLS origin is offered (ALPN): the one the visitor speaks.
enum class OriginAlpn { Http1, Http2 };

// Connects to a Tcp, Tls or Unix origin (a TLS handshake included). The error
// says which step failed.
boost::asio::awaitable<Result<OriginStream>> connect_origin(const OriginAddress& address, const OriginTls& tls,
                                                            OriginAlpn alpn = OriginAlpn::Http1);

}  // namespace orvantis::net
