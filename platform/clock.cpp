/*
 * Holds the steady clock and the calendar clock in two function-local statics, built on first use
 * and replaced whole by the setters. No lock guards either, so a replacement has to be in place
 * before other threads read the time.
 */
#include "platform/clock.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <memory>

#include "platform/no_throw.hpp"

namespace orvantis::platform {
namespace {

boost::asio::awaitable<void> real_sleep(std::chrono::milliseconds d) {
  // The timer lives in the coroutine frame, so it outlasts the wait below.
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  co_await timer.async_wait(platform::kNoThrow);
}

Clock& installed() {
  static Clock clock = Clock::real();
  return clock;
}

}  // namespace

Clock Clock::real() {
  return {[] { return std::chrono::steady_clock::now(); }, [](std::chrono::milliseconds d) { return real_sleep(d); }};
}

const Clock& process_clock() { return installed(); }

void set_process_clock(Clock clock) { installed() = std::move(clock); }

namespace {
std::function<Clock::WallTime()>& installed_wall() {
  static std::function<Clock::WallTime()> wall = [] { return std::chrono::system_clock::now(); };
  return wall;
}
}  // namespace

void set_wall_clock(std::function<Clock::WallTime()> wall) { installed_wall() = std::move(wall); }

Clock::WallTime wall_now() { return installed_wall()(); }

std::uint64_t unix_millis() {
  using namespace std::chrono;
  // The cast drops the part below a millisecond: 1.9996 s gives 1999.
  return static_cast<std::uint64_t>(duration_cast<milliseconds>(wall_now().time_since_epoch()).count());
}

}  // namespace orvantis::platform
