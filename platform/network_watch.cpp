#include "platform/network_watch.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "platform/network_watch_impl.hpp"
#include "platform/spawn.hpp"

namespace orvantis::platform {

bool clocks_jumped(Clock::TimePoint steady_before, Clock::TimePoint steady_after, Clock::WallTime wall_before,
                   Clock::WallTime wall_after, std::chrono::milliseconds jump) {
  const auto steady = std::chrono::duration_cast<std::chrono::milliseconds>(steady_after - steady_before);
  const auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(wall_after - wall_before);
  const auto apart = wall - steady;
  return apart > jump || apart < -jump;
}

boost::asio::awaitable<void> watch_clocks(std::shared_ptr<NetworkChanges> changes, ClockJumpCheck check,
                                          Signal stopped) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto steady = steady_now();
  auto wall = wall_now();
  for (;;) {
    auto rest = co_await (sleep_for(check.period) || stopped.wait());
    if (rest.index() == 1) co_return;
    const auto steady_after = steady_now();
    const auto wall_after = wall_now();
    if (clocks_jumped(steady, steady_after, wall, wall_after, check.jump)) changes->set(changes->get() + 1);
    steady = steady_after;
    wall = wall_after;
  }
}

std::shared_ptr<NetworkWatch> NetworkWatch::start(const boost::asio::any_io_executor& ex, ClockJumpCheck clocks) {
  auto watch = start_system_watch(ex);
  boost::asio::co_spawn(ex, watch_clocks(watch->changes(), clocks, watch->stopped()), log_task_failure("clock watch"));
  return watch;
}

}  // namespace orvantis::platform
