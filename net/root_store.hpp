#pragma once
// Trusted roots for TLS connections, found when a handshake asks for an issuer
// instead of all parsed up front: the whole built-in set parsed is close to a
// megabyte of memory held for the life of the process, and a handshake needs
// one root.

#include <openssl/types.h>

#include <string>

#include "platform/error.hpp"

namespace orvantis::net {

// Makes `store` look roots up by subject in `pem`, a bundle of certificates.
// Fails when it holds no readable certificate.
Status install_roots(X509_STORE* store, std::string pem);

// The same with the trusted set: the built-in roots and SSL_CERT_FILE's.
Status install_trusted_roots(X509_STORE* store);

}  // namespace orvantis::net
