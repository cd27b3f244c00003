#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>

#include "platform/waker.hpp"

namespace orvantis {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// Counts the frames still alive.
struct Alive {
  explicit Alive(int& n) : count(n) { ++count; }
  ~Alive() { --count; }
  int& count;
};

// The task holds the only reference to the waker it waits on: nothing outside
// the context's shutdown can free it.
asio::awaitable<void> wait_on_own_waker(int& alive, bool& resumed) {
  Alive here(alive);
  auto waker = std::make_shared<Waker>(co_await asio::this_coro::executor);
  co_await waker->async_wait(asio::use_awaitable);
  resumed = true;
}

TEST(Waker, EndingTheContextFreesTasksThatWaitOnWakersTheyOwn) {
  int alive = 0;
  bool resumed = false;
  {
    asio::io_context io;
    for (int i = 0; i < 3; ++i) asio::co_spawn(io, wait_on_own_waker(alive, resumed), asio::detached);
    io.poll();  // not run(): a stored handler is outstanding work, so run() would wait
    EXPECT_EQ(alive, 3);
  }
  EXPECT_EQ(alive, 0);
  EXPECT_FALSE(resumed);
}

// A waker declared before its context outlives it; waiting through a "first of"
// leaves a cancelled handler behind in no case.
TEST(Waker, OutlivesItsContextAndStaysUsableAfterCancelledWaits) {
  std::unique_ptr<Waker> waker;
  int rounds = 0;
  {
    asio::io_context io;
    waker = std::make_unique<Waker>(io.get_executor());
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          for (; rounds < 100; ++rounds) {
            asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(0));
            co_await (waker->async_wait(asio::use_awaitable) || t.async_wait(asio::use_awaitable));
          }
          waker->notify();
          co_await waker->async_wait(asio::use_awaitable);  // the kept notice completes it
        },
        asio::detached);
    io.run();
  }
  EXPECT_EQ(rounds, 100);
  waker->notify();  // its context is gone: kept, not posted
  waker.reset();
}

}  // namespace
}  // namespace orvantis
