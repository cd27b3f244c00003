#pragma once
// A TLS connection after its handshake as the byte stream under a Yamux
// connection: records are sealed and opened in large batches instead of one
// system call per record.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>

#include <memory>

#include "net/byte_stream.hpp"

namespace orvantis::net {

std::unique_ptr<ByteStream> make_byte_stream(boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream);

}  // namespace orvantis::net
