#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "platform/resident.hpp"
#include "tests/config/temp_dir.hpp"

namespace orvantis::platform {
namespace {

constexpr std::size_t kSize = 1 << 20;

// The "Rss:" of the mapping that starts at `at`, from /proc/self/smaps.
std::size_t resident_kib(const void* at) {
  std::ifstream smaps("/proc/self/smaps");
  const auto start = reinterpret_cast<std::uintptr_t>(at);
  bool ours = false;
  for (std::string line; std::getline(smaps, line);) {
    const auto dash = line.find('-');
    if (dash != std::string::npos && dash < line.find(' ') && std::isxdigit(static_cast<unsigned char>(line[0])))
      ours = std::strtoull(line.substr(0, dash).c_str(), nullptr, 16) == start;
    else if (ours && line.starts_with("Rss:")) return std::strtoull(line.c_str() + 4, nullptr, 10);
  }
  return 0;
}

// A file of kSize bytes, each its offset's low byte, mapped privately.
class MappedFile {
 public:
  explicit MappedFile(int prot) {
    const auto path = dir_.path() / "data";
    std::string bytes(kSize, '\0');
    for (std::size_t i = 0; i < kSize; ++i) bytes[i] = static_cast<char>(i & 0xff);
    dir_.write("data", bytes);
    const int fd = ::open(path.c_str(), O_RDONLY);
    data_ = static_cast<std::uint8_t*>(::mmap(nullptr, kSize, prot, MAP_PRIVATE, fd, 0));
    ::close(fd);
  }
  ~MappedFile() { ::munmap(data_, kSize); }
  std::uint8_t* data() const { return data_; }
  bool ok() const { return data_ != MAP_FAILED; }
  std::uint64_t touch() const {
    std::uint64_t sum = 0;
    const volatile std::uint8_t* bytes = data_;  // every page is read, even when the sum is unused
    for (std::size_t i = 0; i < kSize; i += 512) sum += bytes[i] + 1u;
    return sum;
  }

 private:
  testing::TempDir dir_;
  std::uint8_t* data_ = nullptr;
};

TEST(ReleaseFilePages, ReadOnlyFilePagesLeaveAndComeBackUnchanged) {
  MappedFile file(PROT_READ);
  ASSERT_TRUE(file.ok());
  const std::uint64_t sum = file.touch();
  ASSERT_GE(resident_kib(file.data()), kSize / 1024);
  EXPECT_GE(release_file_pages(), kSize);
  EXPECT_EQ(resident_kib(file.data()), 0u);
  EXPECT_EQ(file.touch(), sum);
  EXPECT_GE(resident_kib(file.data()), kSize / 1024);
}

// A page written since mapping exists only in this process: dropping it would
// bring the file's bytes back (relocated data would lose its relocations).
TEST(ReleaseFilePages, MappingsWithPrivateCopiesAreKept) {
  for (const bool sealed : {false, true}) {
    SCOPED_TRACE(sealed ? "made read-only after the write" : "still writable");
    MappedFile file(PROT_READ | PROT_WRITE);
    ASSERT_TRUE(file.ok());
    file.touch();
    file.data()[4096] = 0xAB;
    if (sealed) {
      ASSERT_EQ(::mprotect(file.data(), kSize, PROT_READ), 0);
    }
    release_file_pages();
    EXPECT_EQ(file.data()[4096], 0xAB);
    EXPECT_GE(resident_kib(file.data()), kSize / 1024);
  }
}

}  // namespace
}  // namespace orvantis::platform
