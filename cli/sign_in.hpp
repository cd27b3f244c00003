#pragma once
// The sign-ins of a command's HTTP tunnels, made ready at start: the client
// secret read, the provider discovered and its keys fetched (through the
// proxy rule), the session key loaded. A failure stops the command with an
// error that names the provider.

#include <boost/asio/awaitable.hpp>

#include <map>
#include <string>

#include "client/session_options.hpp"
#include "config/origin.hpp"
#include "platform/error.hpp"

namespace orvantis::cli {

// The secret from --oidc-client-secret-file, else ORVANTIS_OIDC_CLIENT_SECRET.
Result<std::string> oidc_client_secret(const config::OidcOptions& oidc);

boost::asio::awaitable<Result<client::SignIns>> start_sign_ins(const std::map<std::string, config::Origin>& origins);

}  // namespace orvantis::cli
