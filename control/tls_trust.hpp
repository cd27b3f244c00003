#pragma once
// Trusted roots for the Control Plane beside curl's defaults (the system's
// store where curl knows one): the built-in set, which is all a Windows build
// has, and the PEM file named by SSL_CERT_FILE.

typedef struct ssl_ctx_st SSL_CTX;

namespace orvantis::control {

// Adds the built-in roots and the certificates of SSL_CERT_FILE (when set and
// readable) to the context's store; the default roots stay. An unreadable file
// is logged and skipped.
void add_trusted_roots(SSL_CTX* ctx);

}  // namespace orvantis::control
