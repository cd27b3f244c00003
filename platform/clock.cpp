#include "platform/clock.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include "platform/no_throw.hpp"

namespace orvantis::platform {

boost::asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  co_await timer.async_wait(platform::kNoThrow);
}

Clock Clock::real() {
  return {[] { return std::chrono::steady_clock::now(); }, [](std::chrono::milliseconds d) { return sleep_for(d); }};
}

}  // namespace orvantis::platform
