#pragma once
// Which server certificates we trust: a built-in copy of the Mozilla root set,
// plus the PEM bundle named by SSL_CERT_FILE when set (how companies and test
// set-ups add their own CA).

#include <string>
#include <string_view>

namespace orvantis::net {

// The built-in roots as one PEM bundle.
std::string_view builtin_root_pem();

// Built-in roots followed by the SSL_CERT_FILE bundle, if it can be read.
std::string trusted_roots_pem();

}  // namespace orvantis::net
