#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>

#include "platform/network_watch.hpp"
#include "platform/spawn.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/manual_clock.hpp"

namespace orvantis::platform {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(ClockJump, OnlyADifferenceBeyondTheLimitCounts) {
  struct Case {
    milliseconds steady, wall;
    bool jumped;
  };
  const Case cases[] = {
      {seconds(5), seconds(5), false},
      {seconds(5), seconds(15), false},                   // exactly the limit apart
      {seconds(5), seconds(15) + milliseconds(1), true},  // a sleep: the wall clock ran on
      {seconds(5), seconds(-6), true},                    // the wall clock set back
      {seconds(5), milliseconds(4'900), false},           // the usual drift
      {seconds(0), seconds(3600), true},
  };
  const Clock::TimePoint steady0{};
  const Clock::WallTime wall0{};
  for (const Case& c : cases) {
    EXPECT_EQ(clocks_jumped(steady0, steady0 + c.steady, wall0, wall0 + c.wall, seconds(10)), c.jumped)
        << c.steady.count() << " " << c.wall.count();
  }
}

// The wall clock of a test, and the real one again at its end.
class WallClockScope {
 public:
  explicit WallClockScope(std::function<Clock::WallTime()> wall) { set_wall_clock(std::move(wall)); }
  ~WallClockScope() {
    set_wall_clock([] { return std::chrono::system_clock::now(); });  // time-check: allow (the real one again)
  }
  WallClockScope(const WallClockScope&) = delete;
  WallClockScope& operator=(const WallClockScope&) = delete;
};

// Each period the watch compares the clocks: a wake from sleep (the wall clock
// ran on) or a wall clock set back is a change; the usual period is not.
TEST(ClockJump, TheWatchCountsEachJumpOnce) {
  testing::ManualClock manual;
  testing::ProcessClockScope scope(manual.clock());
  std::atomic<std::int64_t> wall_ms{1'000'000};
  WallClockScope wall([&] { return Clock::WallTime{} + milliseconds(wall_ms.load()); });
  boost::asio::io_context io;
  auto changes = std::make_shared<NetworkChanges>(0);
  Signal stopped;
  boost::asio::co_spawn(io, watch_clocks(changes, {seconds(5), seconds(10)}, stopped), log_task_failure("clock watch"));

  std::size_t periods = 0;
  auto period = [&](milliseconds wall_moved) {
    ASSERT_TRUE(testing::eventually([&] {
      io.poll();
      return manual.sleeping() == 1 && manual.requested().size() == periods + 1;
    }));
    ++periods;
    wall_ms += wall_moved.count();
    manual.advance(seconds(5));
  };
  struct Step {
    milliseconds wall;
    std::uint64_t changes_after;
  };
  const Step steps[] = {{seconds(5), 0}, {seconds(3600), 1}, {seconds(5), 1}, {seconds(-20), 2}, {seconds(6), 2}};
  for (const Step& s : steps) {
    period(s.wall);
    ASSERT_TRUE(testing::eventually([&] {
      io.poll();
      return manual.requested().size() == periods + 1;  // compared, and asleep again
    }));
    EXPECT_EQ(changes->get(), s.changes_after) << s.wall.count();
  }
  stopped.raise();
  EXPECT_TRUE(testing::eventually([&] {
    io.poll();
    return io.stopped();  // the watch ended: nothing left to run
  }));
}

}  // namespace
}  // namespace orvantis::platform
