// Races every way a waker can end a wait: notify() from other threads, a
// "first of" that cancels it, a new wait, and the waker destroyed right after.
// Run under ASan and TSan; a fault shows as a report, a lost notice as a hang.
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/waker.hpp"
#include "tests/support/eventually.hpp"

namespace orvantis {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

constexpr int kWaiters = 16;
constexpr int kRounds = 2000;
constexpr int kNotifiers = 3;
constexpr int kLoopThreads = 4;

// The wakers the notifier threads can reach; a waiter publishes each new one.
struct Board {
  std::mutex mutex;
  std::array<std::shared_ptr<Waker>, kWaiters> wakers;

  void publish(int i, std::shared_ptr<Waker> w) {
    std::lock_guard lock(mutex);
    wakers[static_cast<std::size_t>(i)] = std::move(w);
  }
  std::shared_ptr<Waker> take(int i) {
    std::lock_guard lock(mutex);
    return wakers[static_cast<std::size_t>(i)];
  }
};

// Each round waits on a fresh waker against a rival whose notice is already
// kept, so the cancellation from the rival's branch meets a notify() from
// another thread; the waker is dropped at once, often by a notifier holding the
// last reference.
asio::awaitable<void> race_rounds(Board& board, int index, std::atomic<int>& done) {
  auto ex = co_await asio::this_coro::executor;
  for (int round = 0; round < kRounds; ++round) {
    auto waker = std::make_shared<Waker>(ex);
    board.publish(index, waker);
    Waker rival(ex);
    rival.notify();
    co_await (waker->async_wait(asio::use_awaitable) || rival.async_wait(asio::use_awaitable));
    // A wait after a cancelled or completed one still works: a notice now is kept.
    if (round % 8 == 0) {
      waker->notify();
      co_await waker->async_wait(asio::use_awaitable);
    }
    board.publish(index, nullptr);
  }
  done.fetch_add(1);
}

TEST(WakerStress, NotifyCancellationAndDestructionRaceSafely) {
  Board board;
  std::atomic<int> done{0};
  std::atomic<bool> stop{false};
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  // Each waiter on a strand, as the program runs its tasks: the branches of a
  // "first of" never run at once, but notify() comes from threads of its own.
  for (int i = 0; i < kWaiters; ++i) asio::co_spawn(asio::make_strand(io), race_rounds(board, i, done), asio::detached);

  std::vector<std::thread> threads;
  for (int t = 0; t < kLoopThreads; ++t) threads.emplace_back([&io] { io.run(); });
  for (int t = 0; t < kNotifiers; ++t) {
    threads.emplace_back([&board, &stop, t] {
      for (unsigned n = static_cast<unsigned>(t); !stop.load(std::memory_order_relaxed); ++n) {
        if (auto w = board.take(static_cast<int>(n % kWaiters))) w->notify();
      }
    });
  }
  const bool all_done = testing::eventually([&] { return done.load() == kWaiters; }, std::chrono::seconds(120));
  stop = true;
  work.reset();
  io.stop();
  for (auto& t : threads) t.join();
  EXPECT_TRUE(all_done) << done.load() << " of " << kWaiters << " waiters finished";
}

// A cancellation signal that outlives the waker it was given to: emitting it
// after the waker is gone (waiting, notified or cancelled first, destroyed on
// another thread) touches nothing that was freed and runs no handler twice.
TEST(WakerStress, CancellingAfterTheWakerIsGoneTouchesNothing) {
  enum class Before { kWaiting, kNotified, kCancelled };
  for (Before before : {Before::kWaiting, Before::kNotified, Before::kCancelled}) {
    SCOPED_TRACE(static_cast<int>(before));
    asio::io_context io;
    asio::cancellation_signal signal;
    int calls = 0;
    auto waker = std::make_unique<Waker>(io.get_executor());
    waker->async_wait(asio::bind_cancellation_slot(signal.slot(), [&calls](boost::system::error_code) { ++calls; }));
    if (before == Before::kNotified) waker->notify();
    if (before == Before::kCancelled) signal.emit(asio::cancellation_type::terminal);
    std::thread([&waker] { waker.reset(); }).join();
    signal.emit(asio::cancellation_type::terminal);
    io.run();
    EXPECT_EQ(calls, before == Before::kWaiting ? 0 : 1);
  }
}

}  // namespace
}  // namespace orvantis
