#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <memory>

#include "platform/blocking.hpp"
#include "platform/connection_loop.hpp"
#include "platform/runtime.hpp"
#include "tests/support/eventually.hpp"

namespace orvantis::platform {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::eventually;

// Sets its flag when destroyed: shows that a task's frame was freed.
struct Witness {
  explicit Witness(std::shared_ptr<std::atomic<bool>> flag) : freed(std::move(flag)) {}
  Witness(Witness&& other) noexcept : freed(std::move(other.freed)) {}
  ~Witness() {
    if (freed) *freed = true;
  }
  std::shared_ptr<std::atomic<bool>> freed;
};

asio::awaitable<void> wait_forever(Witness witness, std::shared_ptr<std::atomic<bool>> started) {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(24));
  *started = true;
  co_await timer.async_wait(asio::use_awaitable);  // check-tests: allow fixed-sleep (never ends: freed, not woken)
  (void)witness;
}

// Suspends once, so the value comes back through the loop.
asio::awaitable<int> answer() {
  auto ex = co_await asio::this_coro::executor;
  co_await asio::post(ex, asio::use_awaitable);
  co_return 42;
}

template <class Work>
asio::awaitable<void> await_work(Work work, Witness witness) {
  co_await run_blocking(std::move(work));
  ADD_FAILURE() << "an abandoned caller must not resume";
  (void)witness;
}

TEST(Runtime, BlockOnReturnsTheTaskValueOnEitherLoop) {
  Runtime runtime({.threads = 2, .connection_loop = true});
  EXPECT_EQ(runtime.block_on(answer(), runtime.executor()), 42);
  EXPECT_EQ(runtime.block_on(answer(), runtime.strand()), 42);
  auto loop = connection_loop();
  ASSERT_TRUE(loop.has_value());
  EXPECT_EQ(runtime.block_on(answer(), *loop), 42);
}

TEST(Runtime, EndingItFreesPendingTasksAndForgetsTheConnectionLoop) {
  auto freed = std::make_shared<std::atomic<bool>>(false);
  auto started = std::make_shared<std::atomic<bool>>(false);
  {
    Runtime runtime({.threads = 2, .connection_loop = true});
    asio::co_spawn(*connection_loop(), wait_forever(Witness(freed), started), asio::detached);
    ASSERT_TRUE(eventually([&] { return started->load(); }));
  }
  EXPECT_TRUE(*freed);
  EXPECT_FALSE(connection_loop().has_value());
}

TEST(Runtime, GraceLetsRunningTasksFinish) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  Runtime runtime({.threads = 2});
  auto task = [finished]() -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 50ms);
    co_await timer.async_wait(asio::use_awaitable);  // check-tests: allow fixed-sleep (the work the grace outlasts)
    *finished = true;
  };
  asio::co_spawn(runtime.executor(), task(), asio::detached);
  runtime.shut_down(std::chrono::minutes(1));  // returns as soon as the loops run dry
  EXPECT_TRUE(*finished);
  runtime.shut_down();  // a second end does nothing
}

// Blocking work still running when its runtime ends is told to stop and is
// joined; its result, posted back to the ended runtime, is dropped safely.
TEST(Runtime, EndingItStopsAndJoinsBlockingWork) {
  auto entered = std::make_shared<std::atomic<bool>>(false);
  auto saw_stop = std::make_shared<std::atomic<bool>>(false);
  auto freed = std::make_shared<std::atomic<bool>>(false);
  {
    Runtime runtime({.threads = 2});
    auto work = [entered, saw_stop] {
      *entered = true;
      *saw_stop = eventually([] { return blocking_stop_requested(); });
      return 7;
    };
    asio::co_spawn(runtime.executor(), await_work(work, Witness(freed)), asio::detached);
    ASSERT_TRUE(eventually([&] { return entered->load(); }));
    EXPECT_FALSE(blocking_stop_requested());  // only pool threads ever see it
  }
  EXPECT_TRUE(*saw_stop);
  EXPECT_TRUE(*freed);
}

TEST(Runtime, BlockingWorkRunsOffTheLoopAndResumesTheCaller) {
  Runtime runtime({.threads = 1});
  auto task = []() -> asio::awaitable<bool> {
    const auto loop_thread = std::this_thread::get_id();
    auto work = [loop_thread] { return std::this_thread::get_id() != loop_thread; };
    const bool elsewhere = co_await run_blocking(work);
    co_return elsewhere&& std::this_thread::get_id() == loop_thread;
  };
  EXPECT_TRUE(runtime.block_on(task(), runtime.executor()));
}

}  // namespace
}  // namespace orvantis::platform
