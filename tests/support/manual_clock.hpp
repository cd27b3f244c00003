#pragma once
// A clock that moves only when the test says so: each sleep ends when
// advance() takes "now" past its end, so waits of seconds or minutes are
// checked without waiting. Sleeps may run on any executor; each one's timer is
// touched only on that executor.

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/clock.hpp"
#include "platform/no_throw.hpp"

namespace orvantis::testing {

class ManualClock {
 public:
  using TimePoint = platform::Clock::TimePoint;

  // The clock's view for code that is handed one; it must not outlive this.
  platform::Clock clock() {
    return {[this] { return now(); }, [this](std::chrono::milliseconds d) { return wait_for(d); }};
  }

  TimePoint now() const {
    std::lock_guard lock(mutex_);
    return now_;
  }

  // Moves time on and ends every sleep that is then due.
  void advance(std::chrono::milliseconds d) {
    std::lock_guard lock(mutex_);
    now_ += d;
    for (auto& s : sleepers_) {
      if (s.due <= now_) wake(s.timer);
    }
  }

  // The lengths of the sleeps begun so far, in order.
  std::vector<std::chrono::milliseconds> requested() const {
    std::lock_guard lock(mutex_);
    return requested_;
  }
  std::size_t sleeping() const {
    std::lock_guard lock(mutex_);
    return sleepers_.size();
  }
  // No sleep is due: every one that advance() ended has run on.
  bool settled() const {
    std::lock_guard lock(mutex_);
    return std::none_of(sleepers_.begin(), sleepers_.end(), [&](const Sleeper& s) { return s.due <= now_; });
  }

 private:
  using Timer = boost::asio::steady_timer;
  struct Sleeper {
    TimePoint due;
    std::shared_ptr<Timer> timer;
  };

  // The timer's expiry moves into the past on its own executor: a wait not yet
  // begun then ends at once, one begun ends now.
  static void wake(const std::shared_ptr<Timer>& timer) {
    boost::asio::post(timer->get_executor(), [timer] { timer->expires_at(Timer::time_point::min()); });
  }

  boost::asio::awaitable<void> wait_for(std::chrono::milliseconds d) {
    auto timer = std::make_shared<Timer>(co_await boost::asio::this_coro::executor, Timer::time_point::max());
    {
      std::lock_guard lock(mutex_);
      requested_.push_back(d);
      if (d.count() <= 0) co_return;
      sleepers_.push_back({now_ + d, timer});
    }
    co_await timer->async_wait(platform::kNoThrow);
    std::lock_guard lock(mutex_);
    std::erase_if(sleepers_, [&](const Sleeper& s) { return s.timer == timer; });
  }

  mutable std::mutex mutex_;
  TimePoint now_{};
  std::vector<Sleeper> sleepers_;
  std::vector<std::chrono::milliseconds> requested_;
};

// Puts a clock in place as the process clock for a test's length.
class ProcessClockScope {
 public:
  explicit ProcessClockScope(platform::Clock clock) { platform::set_process_clock(std::move(clock)); }
  ~ProcessClockScope() { platform::set_process_clock(platform::Clock::real()); }
  ProcessClockScope(const ProcessClockScope&) = delete;
  ProcessClockScope& operator=(const ProcessClockScope&) = delete;
};

}  // namespace orvantis::testing
