#pragma once
// The Edge's TLS handshake as `tls_connect` does it, and what `orvantis
// diagnose` shows of it: the version and the server certificate.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <string>
#include <vector>

#include "net/byte_stream.hpp"
#include "platform/error.hpp"

namespace boost::asio::ssl {
class context;
}

namespace orvantis::net {

struct TlsFacts {
  std::string version;             // "TLSv1.3"
  std::vector<std::string> names;  // the certificate's DNS and IP names, else its common name
  std::string not_after;           // "2027-01-31 12:00:00 UTC"
};

struct ProbedTls {
  TlsFacts facts;
  std::unique_ptr<ByteStream> stream;
};

// What an established connection's SSL handle shows.
TlsFacts tls_facts(void* ssl_handle);

// A failed certificate check names OpenSSL's verify result.
boost::asio::awaitable<Result<ProbedTls>> tls_probe(boost::asio::ip::tcp::socket socket,
                                                    boost::asio::ssl::context& config, std::string edge_addr,
                                                    bool insecure_dev_tls);

}  // namespace orvantis::net
