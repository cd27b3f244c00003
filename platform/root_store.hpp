#pragma once
// The trusted roots for the Edge and Control Plane connections (the built-in
// set plus what SSL_CERT_FILE names), found when a handshake asks for an issuer instead of
// all parsed up front: the whole set parsed is close to a megabyte of memory
// held for the life of the process, and a handshake needs one root.

#include <openssl/types.h>

#include "platform/error.hpp"

namespace orvantis::platform {

// Makes `store` look roots up by subject in the trusted set. Fails when the set
// holds no readable certificate.
Status install_trusted_roots(X509_STORE* store);

}  // namespace orvantis::platform
