// The process's own figures move with what it does: memory it touches, files
// it opens, CPU it burns. Runs on Linux and under Wine.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "platform/process_stats.hpp"
#include "tests/support/eventually.hpp"

namespace orvantis::platform {
namespace {

using orvantis::testing::eventually;

TEST(ProcessStats, EveryFigureIsThere) {
  const auto stats = process_stats();
  ASSERT_TRUE(stats.resident_bytes && stats.open_fds && stats.cpu_seconds && stats.start_time);
  EXPECT_GT(*stats.resident_bytes, 1u << 20);
  EXPECT_GT(*stats.open_fds, 2u);
  EXPECT_GE(*stats.cpu_seconds, 0.0);
  // Started before now, and not before this suite was built (2026 or later).
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_LE(*stats.start_time, now + 1);
  EXPECT_GT(*stats.start_time, 1767225600.0);
}

TEST(ProcessStats, ResidentMemoryGrowsWithTouchedPages) {
  const auto before = *process_stats().resident_bytes;
  constexpr std::size_t kBytes = 64 << 20;
  auto block = std::make_unique<char[]>(kBytes);
  for (std::size_t i = 0; i < kBytes; i += 4096) block[i] = static_cast<char>(i);
  const auto after = *process_stats().resident_bytes;
  EXPECT_GE(after, before + kBytes / 2) << before << " -> " << after;
  volatile char keep = block[kBytes - 4096];
  (void)keep;
}

TEST(ProcessStats, OpenDescriptorsCountOpenFiles) {
  const auto before = *process_stats().open_fds;
  std::vector<std::FILE*> files;
  for (int i = 0; i < 20; ++i) files.push_back(std::tmpfile());
  const auto during = *process_stats().open_fds;
  for (auto* f : files)
    if (f) std::fclose(f);
  const auto after = *process_stats().open_fds;
  EXPECT_GE(during, before + 20);
  EXPECT_LE(after, during - 20);
}

TEST(ProcessStats, CpuSecondsGrowWithWork) {
  const double before = *process_stats().cpu_seconds;
  volatile std::uint64_t sink = 0;
  // The counters move in clock ticks: work until a few have passed.
  EXPECT_TRUE(eventually(
      [&] {
        for (int i = 0; i < 2'000'000; ++i) sink = sink + static_cast<std::uint64_t>(i) * 7;
        return *process_stats().cpu_seconds >= before + 0.05;
      },
      std::chrono::seconds(30), std::chrono::milliseconds(0)));
}

}  // namespace
}  // namespace orvantis::platform
