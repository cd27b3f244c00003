#pragma once
// The dev Edge's TLS 1.3 server context, with a given certificate or one
// generated at start for localhost, 127.0.0.1 and ::1.

#include <boost/asio/ssl/context.hpp>

#include <memory>
#include <string>

#include "platform/error.hpp"

namespace orvantis::dev_edge {

struct PemPair {
  std::string cert;
  std::string key;
};

// A fresh P-256 key and a self-signed certificate valid for 30 days.
Result<PemPair> generate_self_signed();

// Empty file names: generate. `cert_out`, when set, receives the certificate PEM.
Result<std::unique_ptr<boost::asio::ssl::context>> make_server_context(const std::string& cert_file,
                                                                       const std::string& key_file,
                                                                       const std::string& cert_out);

}  // namespace orvantis::dev_edge
