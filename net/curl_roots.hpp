#pragma once
// Trusted roots for libcurl's connections beside curl's defaults (the system's
// store where curl knows one): the built-in set, which is all a Windows build
// has, and the PEM file named by SSL_CERT_FILE.

#include <string>

using SSL_CTX = struct ssl_ctx_st;

namespace orvantis::net {

// Adds the built-in roots and the certificates of SSL_CERT_FILE (when set) to
// the context's store; the default roots stay. Returns the path of an
// SSL_CERT_FILE that could not be read (its certificates are skipped), or an
// empty text.
std::string add_trusted_roots(SSL_CTX* ctx);

}  // namespace orvantis::net
