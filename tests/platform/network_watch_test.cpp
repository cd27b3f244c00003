#include <gtest/gtest.h>

#include "platform/network_watch.hpp"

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

}  // namespace
}  // namespace orvantis::platform
