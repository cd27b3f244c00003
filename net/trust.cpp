/*
 * Joins the compiled-in PEM roots with the bundle SSL_CERT_FILE names; an unset or empty variable,
 * or a file that doesn't open, leaves the built-in roots alone.
 */
#include "net/trust.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace orvantis::net {

extern const char* const kMozillaRootsPem;

std::string_view builtin_root_pem() { return kMozillaRootsPem; }

std::string trusted_roots_pem() {
  std::string pem(builtin_root_pem());
  const char* extra = std::getenv("SSL_CERT_FILE");
  if (extra != nullptr && *extra != '\0') {
    std::ifstream in(extra, std::ios::binary);
    if (in) {
      // Keeps the bundles on separate lines even if the first lacks a final newline.
      pem += '\n';
      pem.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
  }
  return pem;
}

}  // namespace orvantis::net
