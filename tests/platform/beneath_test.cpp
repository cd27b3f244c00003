// Opening beneath a folder, by the kernel's guard and by the walk used where
// the kernel has none: the same table of names for both ways.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/beneath.hpp"

namespace orvantis::platform {
namespace {

namespace fs = std::filesystem;

class Beneath : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::temp_directory_path() / ("orvantis-beneath-test-" + std::to_string(::getpid()));
    fs::remove_all(base_);
    root_ = base_ / "public";
    fs::create_directories(root_ / "sub");
    std::ofstream(root_ / "a.txt") << "inside";
    std::ofstream(root_ / "sub" / "b.txt") << "inside too";
    std::ofstream(base_ / "secret.txt") << "OUTSIDE";
    fs::create_symlink(base_ / "secret.txt", root_ / "link.txt");
    fs::create_symlink(root_ / "a.txt", root_ / "inner-link.txt");
    fs::create_directory_symlink(base_, root_ / "up");
    fs::create_directory_symlink(root_ / "sub", root_ / "sub-link");
    ASSERT_EQ(::mkfifo((root_ / "pipe").c_str(), 0600), 0);
  }
  void TearDown() override { fs::remove_all(base_); }

  fs::path base_, root_;
};

std::string read_all(std::FILE* file) {
  std::string got(64, '\0');
  got.resize(std::fread(got.data(), 1, got.size(), file));
  return got;
}

TEST_F(Beneath, OnlyRegularFilesReachedWithoutALinkOpen) {
  struct Case {
    const char* relative;
    const char* content;  // nullptr: refused
  };
  const Case cases[] = {
      {"a.txt", "inside"},
      {"sub/b.txt", "inside too"},
      {"link.txt", nullptr},        // a link out of the folder
      {"inner-link.txt", nullptr},  // a link, even one that stays inside
      {"up/secret.txt", nullptr},   // a linked folder on the way
      {"sub-link/b.txt", nullptr},
      {"../secret.txt", nullptr},
      {"sub/../../secret.txt", nullptr},
      {"sub", nullptr},   // a folder
      {"pipe", nullptr},  // a FIFO: refused without hanging
      {"missing.txt", nullptr},
      {"", nullptr},
  };
  for (const bool walking : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(walking ? "walk: " : "guard: ") + c.relative);
      const FileHandle file = walking ? open_beneath_walking(root_, c.relative) : open_beneath(root_, c.relative);
      if (!c.content) {
        EXPECT_FALSE(file);
        continue;
      }
      ASSERT_TRUE(file);
      EXPECT_EQ(read_all(file.get()), c.content);
    }
  }
  EXPECT_FALSE(open_beneath(root_, base_ / "secret.txt"));  // absolute
  EXPECT_FALSE(open_beneath_walking(root_, base_ / "secret.txt"));
}

}  // namespace
}  // namespace orvantis::platform
