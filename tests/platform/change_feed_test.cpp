/*
 * Checks how coroutines wait on Signal and ChangeFeed: that a change wakes them, also from another
 * thread, that a condition is tested against each new value, and that cancelled waits are cleaned
 * up. Futures bring the results back to the test thread.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <thread>

#include "platform/change_feed.hpp"

namespace orvantis {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

TEST(ChangeFeed, WaitersWakeWhenSetFromAnotherThread) {
  asio::thread_pool pool(2);
  Signal signal;
  // The wait may begin before or after the raise below; it has to complete in both orders.
  auto done = asio::co_spawn(pool, signal.wait(), asio::use_future);
  // The lambda raises its own copy, so this also shows that copies share one state.
  std::thread([signal]() mutable { signal.raise(); }).join();
  done.get();
  EXPECT_TRUE(signal.raised());
  pool.join();
}

TEST(ChangeFeed, WaitForReturnsMatchingValue) {
  asio::io_context io;
  ChangeFeed<int> feed(0);
  auto result = asio::co_spawn(io, feed.wait_for([](const int& v) { return v >= 3; }), asio::use_future);
  for (int i = 1; i <= 3; ++i) {
    feed.set(i);
    // Runs whatever is ready without blocking, so the waiter can look at 1 and 2 and go on waiting
    // before 3 matches.
    io.poll();
  }
  io.run();
  EXPECT_EQ(result.get(), 3);
}

// A "first of" wait abandons its waiter every round; the feed must not keep them all.
TEST(ChangeFeed, AbandonedWaitersDoNotAccumulate) {
  asio::io_context io;
  Signal stop;
  int rounds = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (; rounds < 1000; ++rounds) {
          asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(0));
          // The timer expires at once and wins, and the operator then cancels the wait on stop.
          // That leaves one abandoned waiter per round, 1000 in all if none were removed.
          co_await (stop.wait() || t.async_wait(asio::use_awaitable));
        }
      },
      asio::detached);
  io.run();
  EXPECT_EQ(rounds, 1000);
  // One is allowed because the last abandoned waiter may remain until the feed is used again.
  EXPECT_LE(stop.pending_waiters(), 1u);
  // Raising afterwards wakes nothing stale and does not crash.
  stop.raise();
  EXPECT_TRUE(stop.raised());
}

}  // namespace
}  // namespace orvantis
