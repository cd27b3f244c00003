#pragma once
// Public listeners of one client session: a TCP listener (http and tcp
// tunnels) that opens a stream per public connection, or a UDP socket (udp
// tunnels) relayed over one stream with peer ids.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "mux/session.hpp"
#include "platform/error.hpp"
#include "proto/control.hpp"

namespace orvantis::dev_edge {

class Tunnel {
 public:
  virtual ~Tunnel() = default;
  virtual std::uint16_t port() const = 0;
  // Starts serving the public side; `endpoint` must be filled in first.
  virtual void start() = 0;
  virtual void close() = 0;

  proto::AssignedEndpoint endpoint;
  // Set by the admin's policy command; a suspended tunnel turns visitors away.
  bool suspended = false;
  // Set by the admin's peer-ip command: what visitors are announced as.
  std::optional<std::string> peer_ip;
};

// With `back_pressure`, bytes for a visitor are taken off their stream (which
// gives the client credit again) only as the visitor's socket takes them, and
// that socket's send buffer has a fixed, small size.
Result<std::shared_ptr<Tunnel>> bind_tcp_tunnel(const boost::asio::any_io_executor& ex, mux::Session mux,
                                                const boost::asio::ip::address& addr, std::uint16_t port,
                                                bool back_pressure);
Result<std::shared_ptr<Tunnel>> bind_udp_tunnel(const boost::asio::any_io_executor& ex, mux::Session mux,
                                                const boost::asio::ip::address& addr, std::uint16_t port);

}  // namespace orvantis::dev_edge
