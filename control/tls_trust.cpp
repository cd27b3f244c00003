/*
 * Adds the built-in roots, then an optional PEM file, to the certificate store the TLS context
 * already owns, so new roots join the present ones.
 */
#include "control/tls_trust.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <cstdlib>
#include <string>

#include "platform/log.hpp"
#include "platform/root_store.hpp"
#include "platform/trust.hpp"

namespace orvantis::control {
namespace {
const log::Target kLog{"orvantis_cli::pangolin_api"};
}

void add_trusted_roots(SSL_CTX* ctx) {
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  (void)platform::install_roots(store, std::string(platform::builtin_root_pem()));  // found on demand
  const char* file = std::getenv("SSL_CERT_FILE");
  if (file == nullptr || *file == '\0') return;
  if (X509_STORE_load_file(store, file) != 1) {
    // Empties OpenSSL's per-thread error queue, where a later TLS call could take the failed load
    // for its own error.
    ERR_clear_error();
    kLog.warn("Không đọc được SSL_CERT_FILE", {{"path", file}});
  }
}

}  // namespace orvantis::control
