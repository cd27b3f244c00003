#pragma once
// The one way tests wait for something another thread or process does: poll a
// condition until it holds or a deadline passes. Never a fixed sleep.

#include <chrono>
#include <thread>

namespace orvantis::testing {

// True as soon as `condition()` holds; false once `limit` has passed (the
// condition gets one last look at the deadline).
template <class Condition>
bool eventually(Condition&& condition, std::chrono::milliseconds limit = std::chrono::seconds(15),
                std::chrono::milliseconds step = std::chrono::milliseconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return static_cast<bool>(condition());
    std::this_thread::sleep_for(step);  // check-tests: allow fixed-sleep (the poll step of eventually itself)
  }
}

}  // namespace orvantis::testing
