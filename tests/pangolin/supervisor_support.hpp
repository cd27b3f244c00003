/*
 * Gives tests control over the supervisor's surroundings: a script plays the child, FakeBackoff
 * stands in for the waits between restarts, and SupervisorRun drives the coroutine on two threads
 * of its own. The clock's sleeper writes to the FakeBackoff on those threads while the test may
 * read it, hence its mutex. For stop_after to end a run, the FakeBackoff's own stop signal must be
 * the one given to SupervisorRun.
 */
#pragma once
// Runs the newt supervisor against tiny /bin/sh children, with a back-off
// sleeper that records its waits instead of sleeping.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <mutex>
#include <thread>

#include "pangolin/newt_supervisor.hpp"
#include "temp_dir.hpp"

#include "../support/eventually.hpp"
#include "../support/process.hpp"

namespace orvantis::testing {

namespace fs = std::filesystem;
using pangolin::NewtStatus;

// An executable shell script; `{dir}` in the body is its folder.
inline fs::path write_script(const TempDir& dir, std::string body) {
  // The search starts again from the front after each replacement, so it relies on the folder's
  // path not containing {dir} itself.
  for (auto at = body.find("{dir}"); at != std::string::npos; at = body.find("{dir}"))
    body.replace(at, 5, dir.path().string());
  auto path = dir.write("newt.sh", "#!/bin/sh\n" + body);
  // Adds to the existing permission bits instead of replacing them; the owner's execute bit is
  // what lets the script be started directly.
  fs::permissions(path, fs::perms::owner_all, fs::perm_options::add);
  return path;
}

// The default secret is the text that the log test searches for, so the two must be changed
// together.
inline control::NewtGrant test_grant(std::string secret = "s3cr3t-Xy") {
  control::NewtGrant g;
  g.endpoint = "https://pangolin.test";
  g.newt_id = "newt-id-7";
  g.newt_secret = std::move(secret);
  return g;
}

// Back-off waits complete at once; after `stop_after` of them the stop signal is raised.
struct FakeBackoff {
  // Guards the record, which the loop threads write and the test thread reads.
  std::mutex mutex;
  std::vector<long> waits;  // seconds
  Signal stop;
  // High enough that tests which leave it alone are not ended by the count.
  std::size_t stop_after = 1000;
  bool block = false;  // never complete (until cancelled)

  std::vector<long> recorded() {
    std::lock_guard lock(mutex);
    return waits;
  }
};

// The pointer is taken by value so that the coroutine's frame keeps the record alive while it is
// suspended.
inline boost::asio::awaitable<void> fake_sleep(std::shared_ptr<FakeBackoff> b, std::chrono::milliseconds d) {
  // Copied out under the lock so that the lock is released before the co_await; a coroutine may
  // resume on another thread, which must not unlock this mutex.
  bool block;
  {
    std::lock_guard lock(b->mutex);
    // Whole seconds only: 2500 ms would be recorded as 2.
    b->waits.push_back(static_cast<long>(d.count() / 1000));
    // The wait is recorded before the signal is raised, so stop_after = 7 leaves exactly seven
    // entries if the supervisor then stops.
    if (b->waits.size() >= b->stop_after) b->stop.raise();
    block = b->block;
  }
  if (block) {
    const auto real = platform::Clock::real();
    auto waiting = real.sleep(std::chrono::hours(1));
    co_await std::move(waiting);
  }
}

// Real time, run `scale` times faster, so that a short child seems long-lived.
inline platform::Clock fake_clock(std::shared_ptr<FakeBackoff> b, int scale = 1) {
  // Only the reading of the clock is stretched, counted from this moment: with scale 10, 1.5 s
  // later reads as t0 + 15 s. Waits reach fake_sleep unscaled.
  const auto t0 = std::chrono::steady_clock::now();
  return {[t0, scale] { return t0 + (std::chrono::steady_clock::now() - t0) * scale; },
          [b](std::chrono::milliseconds d) { return fake_sleep(b, d); }};
}

class SupervisorRun {
 public:
  SupervisorRun(pangolin::SupervisorConfig config, Signal stop, platform::Clock clock) : stop_(std::move(stop)) {
    // Two threads run the context, so the strand keeps the coroutine's steps from overlapping. The
    // handler ignores the exception, so finished means that the coroutine ended, not that it ended
    // well.
    boost::asio::co_spawn(boost::asio::make_strand(io_),
                          pangolin::run_newt_supervisor(std::move(config), stop_, status_, std::move(clock)),
                          [this](std::exception_ptr) { finished_ = true; });
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  // The order matters: the coroutine gets a chance to end while the loop still runs, then the
  // guard is released so that run() can return, and only then can the joins complete.
  ~SupervisorRun() {
    stop_.raise();
    wait_finished(std::chrono::seconds(10));
    guard_.reset();
    for (auto& t : threads_) t.join();
  }

  pangolin::StatusFeed& status() { return status_; }
  Signal& stop() { return stop_; }
  bool finished() const { return finished_; }

  bool wait_finished(std::chrono::milliseconds limit) {
    return wait([this] { return finished_.load(); }, limit);
  }
  // Polls the current value, so a status that comes and goes between two looks can be missed.
  bool wait_status(NewtStatus::Kind kind, std::chrono::milliseconds limit) {
    return wait([&] { return status_.get().kind == kind; }, limit);
  }

  template <class Pred>
  static bool wait(Pred pred, std::chrono::milliseconds limit) {
    return testing::eventually(pred, limit, std::chrono::milliseconds(5));
  }

 private:
  boost::asio::io_context io_;
  // Keeps run() from returning while there is no work. It is built from io_, so it must be
  // declared after it.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_{io_.get_executor()};
  Signal stop_;
  pangolin::StatusFeed status_{NewtStatus::starting()};
  std::atomic<bool> finished_{false};
  std::vector<std::thread> threads_;
};

// Counts occurrences, which equals lines only if the text appears at most once in each. The search
// moves on by one character, so overlaps count too: "aa" in "aaa" gives 2.
inline std::size_t count_lines(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

}  // namespace orvantis::testing
