#pragma once
// Waits between attempts: a first wait that doubles after every wait up to a
// ceiling, and starts over after an attempt that lasted long enough.

#include <algorithm>
#include <chrono>
#include <optional>

namespace orvantis::platform {

class Backoff {
 public:
  using Duration = std::chrono::milliseconds;
  struct Policy {
    Duration first;
    Duration ceiling;
    Duration lasting;  // an attempt that lasted at least this long resets the wait
  };

  explicit Backoff(Policy policy) : policy_(policy), current_(policy.first) {}

  // The wait before the next attempt, given how long the last one lasted; a
  // requested wait replaces it (and still counts as a wait).
  Duration next_wait(Duration attempt_lasted, std::optional<Duration> requested = std::nullopt) {
    if (attempt_lasted >= policy_.lasting) current_ = policy_.first;
    return requested.value_or(current_);
  }
  // Called after every wait, whatever its source.
  void waited() { current_ = std::min(current_ * 2, policy_.ceiling); }
  Duration current() const { return current_; }

 private:
  Policy policy_;
  Duration current_;
};

}  // namespace orvantis::platform
