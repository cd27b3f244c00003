/*
 * Extends a TLS context's certificate store in place and hands an unreadable extra file back as a
 * path instead of stopping the caller.
 */
#include "net/curl_roots.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <cstdlib>

#include "net/root_store.hpp"
#include "net/trust.hpp"

namespace orvantis::net {

std::string add_trusted_roots(SSL_CTX* ctx) {
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  (void)install_roots(store, std::string(builtin_root_pem()));  // found on demand
  const char* file = std::getenv("SSL_CERT_FILE");
  if (file == nullptr || *file == '\0') return {};
  if (X509_STORE_load_file(store, file) == 1) return {};
  // The failed load leaves entries in the thread's OpenSSL error queue, where a later TLS call
  // could take them for its own.
  ERR_clear_error();
  return file;
}

}  // namespace orvantis::net
