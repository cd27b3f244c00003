// Positioned reads of a file: what the folder server sends a body with.
#include <fcntl.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/files.hpp"

namespace orvantis::platform {
namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr long kTmpfsMagic = 0x01021994;

class PositionedReads : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = std::filesystem::temp_directory_path() / ("orvantis-files-test-" + std::to_string(::getpid()) + "-" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
    for (std::size_t i = 0; i < 100000; ++i) content_.push_back(static_cast<std::uint8_t>(i * 7));
    std::ofstream(path_, std::ios::binary)
        .write(reinterpret_cast<const char*>(content_.data()), static_cast<std::streamsize>(content_.size()));
    file_.reset(open_for_reading(path_), [](std::FILE* f) {
      if (f) std::fclose(f);
    });
    ASSERT_TRUE(file_);
  }
  void TearDown() override { std::filesystem::remove(path_); }

  Bytes slice(std::size_t from, std::size_t n) const {
    return {content_.begin() + static_cast<std::ptrdiff_t>(from),
            content_.begin() + static_cast<std::ptrdiff_t>(from + n)};
  }

  std::filesystem::path path_;
  Bytes content_;
  std::shared_ptr<std::FILE> file_;
};

TEST_F(PositionedReads, ReadAtTakesItsOffsetAndStopsAtTheEnd) {
  ASSERT_TRUE(seek_to(file_.get(), 1234));
  EXPECT_EQ(position_of(file_.get()), 1234u);
  Bytes out(5000);
  EXPECT_EQ(read_at(file_.get(), 90000, out), 5000u);
  EXPECT_EQ(out, slice(90000, 5000));
  EXPECT_EQ(read_at(file_.get(), 98000, out), 2000u) << "fewer only at the end";
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 2000), slice(98000, 2000));
  EXPECT_EQ(read_at(file_.get(), 100000, out), 0u);
  EXPECT_EQ(position_of(file_.get()), 1234u) << "the position is left alone";
}

TEST_F(PositionedReads, CachedReadsFillThePiecesInOrder) {
  Bytes a(10), b(30000), c(5);
  const std::array<std::span<std::uint8_t>, 3> pieces{a, b, c};
  EXPECT_EQ(read_cached_at(file_.get(), 50, pieces), 30015u);  // just written: in the page cache
  EXPECT_EQ(a, slice(50, 10));
  EXPECT_EQ(b, slice(60, 30000));
  EXPECT_EQ(c, slice(30060, 5));
  EXPECT_EQ(read_cached_at(file_.get(), 100000, pieces), 0u) << "the end";
}

TEST_F(PositionedReads, AFileOutOfThePageCacheIsNotReadWithoutWaiting) {
  struct statfs fs {};
  ASSERT_EQ(::statfs(path_.c_str(), &fs), 0);
  if (fs.f_type == kTmpfsMagic) GTEST_SKIP() << "tmpfs keeps every page in memory";
  const int fd = ::fileno(file_.get());
  ASSERT_EQ(::fdatasync(fd), 0);
  ASSERT_EQ(::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
  Bytes out(4096);
  const std::array<std::span<std::uint8_t>, 1> pieces{out};
  EXPECT_EQ(read_cached_at(file_.get(), 40960, pieces), std::nullopt);
  EXPECT_EQ(read_at(file_.get(), 40960, out), 4096u) << "a waiting read still gets it";
  EXPECT_EQ(out, slice(40960, 4096));
}

}  // namespace
}  // namespace orvantis::platform
