/*
 * Makes one authenticated GET to the Control Plane and hands back its status and Date header
 * unjudged, so a refused token is still a result and only a failed request is an error.
 * Separately, it turns such a Date text into seconds since 1970. That part reads the fields,
 * checks their ranges and counts days by formula, without the system's time zone.
 */
#include "control/account_check.hpp"

#include <array>
#include <cstdio>
#include <string_view>

#include "control/api.hpp"
#include "control/http_client.hpp"

namespace orvantis::control {

boost::asio::awaitable<Result<AccountCheck>> check_account(config::ControlAuth auth) {
  auto client = HttpClient::create(kDefaultTimeout);
  if (!client) co_return std::move(client).error();
  HttpRequest request{HttpRequest::Method::Get, trim_base_url(auth.control_url) + "/api/v1/me", auth.token, {}};
  auto response = co_await client->send(std::move(request));
  if (!response) co_return std::move(response).error();
  co_return AccountCheck{response->status, std::move(response->date)};
}

namespace {

// Days since 1970-01-01 of a date in the Gregorian calendar.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so a leap day falls at the end of its year. 1994-11-06 gives era
  // 4, yoe 394, doy 250, doe 144155 and so day 9075.
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

}  // namespace

std::optional<std::int64_t> http_date_seconds(const std::string& date) {
  // The one form HTTP/1.1 servers send: "Sun, 06 Nov 1994 08:49:37 GMT".
  int day = 0, year = 0, hour = 0, minute = 0, second = 0;
  std::array<char, 4> month{};
  std::array<char, 4> zone{};
  if (std::sscanf(date.c_str(), "%*3s, %2d %3s %4d %2d:%2d:%2d %3s", &day, month.data(), &year, &hour, &minute, &second,
                  zone.data()) != 7 ||
      std::string_view(zone.data()) != "GMT")
    return std::nullopt;
  constexpr std::string_view kMonths = "JanFebMarAprMayJunJulAugSepOctNovDec";
  const auto index = kMonths.find(month.data());
  const bool in_range = day >= 1 && day <= 31 && year >= 1970 && hour >= 0 && hour <= 23 && minute >= 0 &&
                        minute <= 59 && second >= 0 && second <= 60;
  // A match must begin on a month boundary: "Nov" is found at 30 and gives month 11, while "anF"
  // at 1 is refused.
  if (index == std::string_view::npos || index % 3 != 0 || !in_range) return std::nullopt;
  const std::int64_t days = days_from_civil(year, static_cast<unsigned>(index / 3 + 1), static_cast<unsigned>(day));
  return days * 86400 + hour * 3600 + minute * 60 + second;
}

}  // namespace orvantis::control
