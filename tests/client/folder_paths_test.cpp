// What a served folder answers to targets that mean something else to
// Windows (its separators, drives, streams, devices and name trimming): 400 or
// 404, never a byte from outside the folder, on every system. This suite runs
// under Wine against the Windows build as well.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "client/static_files.hpp"
#include "tests/config/temp_dir.hpp"

namespace orvantis::client {
namespace {

constexpr const char* kOutside = "OUTSIDE THE FOLDER";

std::string served_bytes(const FileAnswer& answer) {
  if (!answer.file) return answer.page;
  std::string out(answer.length, '\0');
  out.resize(std::fread(out.data(), 1, out.size(), answer.file.get()));
  return out;
}

// Percent-encodes every byte, so a path reaches the target as it is.
std::string every_byte_encoded(const std::string& text) {
  static const char* const kDigits = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : text) out += {'%', kDigits[c >> 4], kDigits[c & 15]};
  return out;
}

TEST(FolderPaths, WindowsSpecialNamesAreRefusedEverywhere) {
  testing::TempDir base;
  base.write("secret.txt", kOutside);
  base.write("public/a.txt", "inside");
  const std::filesystem::path root = base / "public";
  const std::string secret = (base / "secret.txt").string();
  const std::string cases[] = {
      "/..%5csecret.txt",
      "/%2e%2e%5csecret.txt",
      "/a.txt%5c..%5c..%5csecret.txt",
      "/C:%5cWindows%5cwin.ini",
      "/C:/Windows/win.ini",
      "/%5c%5c%3f%5cC:%5csecret.txt",
      "/" + every_byte_encoded(secret),
      "/a.txt::$DATA",
      "/a.txt:stream",
      "/a.txt.",
      "/a.txt%20",
      "/CON",
      "/nul",
      "/COM1.txt",
      "/lpt9",
      "/nul%20.txt",
      "/%c0%ae%c0%ae/secret.txt",
      "/a.txt%00",
  };
  FileRequest request;
  request.method = "GET";
  for (const auto& target : cases) {
    request.target = target;
    const FileAnswer answer = answer_file_request(root, false, request);
    EXPECT_TRUE(answer.status == 400 || answer.status == 404) << target << ": " << answer.status;
    EXPECT_EQ(served_bytes(answer).find(kOutside), std::string::npos) << target;
  }
  request.target = "/a.txt";  // the folder itself still serves
  const FileAnswer inside = answer_file_request(root, false, request);
  EXPECT_EQ(inside.status, 200);
  EXPECT_EQ(served_bytes(inside), "inside");
}

}  // namespace
}  // namespace orvantis::client
