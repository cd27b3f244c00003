#pragma once
// Time as the long waits see it (reconnect and restart back-offs): the real
// steady clock, or a fake one in tests, so that waits of seconds to minutes
// are checked without sleeping.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>

namespace orvantis::platform {

// Waits `d` on the caller's executor. A cancelled wait (one that lost a "first
// of" race) just ends.
boost::asio::awaitable<void> sleep_for(std::chrono::milliseconds d);

struct Clock {
  using TimePoint = std::chrono::steady_clock::time_point;
  std::function<TimePoint()> now;
  std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)> sleep;

  // steady_clock and an Asio timer on the caller's executor.
  static Clock real();
};

}  // namespace orvantis::platform
