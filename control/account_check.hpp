#pragma once
// The token check `orvantis login` makes (GET /api/v1/me), for `orvantis
// diagnose`: the status and the server's clock, nothing stored.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "config/credentials.hpp"
#include "platform/error.hpp"

namespace orvantis::control {

struct AccountCheck {
  long status = 0;
  std::optional<std::string> date;  // the HTTP Date header
};

boost::asio::awaitable<Result<AccountCheck>> check_account(config::ControlAuth auth);

// Seconds since 1970 of an HTTP date ("Tue, 15 Dec 2026 21:00:00 GMT"), if it reads as one.
std::optional<std::int64_t> http_date_seconds(const std::string& date);

}  // namespace orvantis::control
