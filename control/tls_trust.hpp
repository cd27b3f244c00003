#pragma once
// Extra trusted roots beside the defaults: the PEM file named by SSL_CERT_FILE.

typedef struct ssl_ctx_st SSL_CTX;

namespace orvantis::control {

// Adds the certificates of SSL_CERT_FILE (when set and readable) to the
// context's store; the default roots stay. An unreadable file is logged and skipped.
void add_ssl_cert_file(SSL_CTX* ctx);

}  // namespace orvantis::control
