#pragma once
// The time HTTP requests waited for their answer, in Prometheus histogram
// buckets (cumulative counts, with a sum and a count).

#include <array>
#include <atomic>
#include <cstdint>

namespace orvantis::inspector {

class LatencyHistogram {
 public:
  // Upper bounds in milliseconds; the last bucket (+Inf) has none.
  static constexpr std::array<std::uint64_t, 11> kBoundsMs{5, 10, 25, 50, 100, 250, 500, 1000, 2500, 5000, 10000};

  void observe(std::uint64_t ms) {
    std::size_t i = 0;
    while (i < kBoundsMs.size() && ms > kBoundsMs[i]) ++i;
    counts_[i].fetch_add(1, std::memory_order_relaxed);
    sum_ms_.fetch_add(ms, std::memory_order_relaxed);
  }

  struct Snapshot {
    std::array<std::uint64_t, kBoundsMs.size() + 1> cumulative{};  // the last one is the count
    std::uint64_t sum_ms = 0;
  };
  Snapshot snapshot() const {
    Snapshot s;
    std::uint64_t running = 0;
    for (std::size_t i = 0; i < counts_.size(); ++i) {
      running += counts_[i].load(std::memory_order_relaxed);
      s.cumulative[i] = running;
    }
    s.sum_ms = sum_ms_.load(std::memory_order_relaxed);
    return s;
  }

 private:
  std::array<std::atomic<std::uint64_t>, kBoundsMs.size() + 1> counts_{};
  std::atomic<std::uint64_t> sum_ms_{0};
};

}  // namespace orvantis::inspector
