#pragma once
// Reconnection waits: 2 s doubling to 60 s, reset after a session that lasted
// more than 10 s; an Edge-requested delay replaces the wait but still doubles.

#include <chrono>
#include <optional>

namespace orvantis::client {

class Backoff {
 public:
  using Duration = std::chrono::milliseconds;
  static constexpr Duration kInitial{2000};
  static constexpr Duration kMax{60000};
  static constexpr Duration kStable{10000};

  // The wait before the next attempt, given how long the last one lasted.
  Duration next_wait(Duration attempt_lasted, std::optional<Duration> requested) {
    if (attempt_lasted > kStable) current_ = kInitial;
    return requested.value_or(current_);
  }
  // Called after every wait, whatever its source.
  void waited() { current_ = std::min(current_ * 2, kMax); }
  Duration current() const { return current_; }

 private:
  Duration current_ = kInitial;
};

}  // namespace orvantis::client
