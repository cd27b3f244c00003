#pragma once
// The one source of time for every timer and every "now" of the program: the
// real clocks, or a manual one in tests, so that waits of seconds to minutes
// are checked without sleeping. Code outside platform/ reads no clock and
// starts no timer of its own (scripts/check-time).

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>

namespace orvantis::platform {

struct Clock {
  using TimePoint = std::chrono::steady_clock::time_point;
  using WallTime = std::chrono::system_clock::time_point;
  std::function<TimePoint()> now;
  // Waits on the caller's executor; a cancelled wait (one that lost a "first
  // of" race) just ends.
  std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)> sleep;

  // steady_clock and an Asio timer on the caller's executor.
  static Clock real();
};

// The clock of the parts that are not handed one: real, unless a test put
// another in place (before starting anything that reads it).
const Clock& process_clock();
void set_process_clock(Clock clock);
// Calendar time, for timestamps: system_clock, unless a test put another in place.
void set_wall_clock(std::function<Clock::WallTime()> wall);
Clock::WallTime wall_now();

// Shorthands for process_clock().
inline Clock::TimePoint steady_now() { return process_clock().now(); }
inline boost::asio::awaitable<void> sleep_for(std::chrono::milliseconds d) { return process_clock().sleep(d); }

// Milliseconds since 1970 by the process clock.
std::uint64_t unix_millis();

}  // namespace orvantis::platform
