#pragma once
// TLS for the Edge connection: TLS 1.3 only, no ALPN, no client certificate;
// server certificates checked against our trusted roots, or not at all with
// the development verifier.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <string>
#include <string_view>

#include "net/byte_stream.hpp"
#include "platform/error.hpp"

namespace boost::asio::ssl {
class context;
}

namespace orvantis::net {

// The host part of "host:port", "[v6]:port" or a bare host.
std::string host_of_edge_addr(std::string_view edge_addr);
// The name sent and verified: the host when it is a DNS name or IP address, else "localhost".
std::string tls_server_name(std::string_view edge_addr);
bool is_ip_address(std::string_view text);
bool is_dns_name(std::string_view text);

// `what`, then OpenSSL's last error (which it clears).
std::string openssl_error(std::string_view what);

// Built once per session.
Result<std::shared_ptr<boost::asio::ssl::context>> build_tls_config(bool insecure_dev_tls);

// Sets SNI (not for IP addresses) and, when verifying, the expected name, on a
// connection's SSL handle.
Status prepare_tls_connection(void* ssl_handle, const std::string& server_name, bool insecure_dev_tls);

// A handshake with `peer` that failed: the system's words as the cause, with
// the certificate check's when that is what failed.
Error tls_handshake_error(void* ssl_handle, const boost::system::error_code& ec, std::string_view peer);

// The client side of the TLS handshake with the Edge at `edge_addr` on a
// connected socket, and the byte stream over it.
boost::asio::awaitable<Result<std::unique_ptr<ByteStream>>> tls_connect(boost::asio::ip::tcp::socket socket,
                                                                        boost::asio::ssl::context& config,
                                                                        std::string edge_addr, bool insecure_dev_tls);

}  // namespace orvantis::net
