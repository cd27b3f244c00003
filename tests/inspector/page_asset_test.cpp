// The page served is inspector/page.html byte for byte: the build compiles
// the file in, and a stale or mangled embedding (a lost or changed byte, a
// multi-byte letter split, line ends rewritten) differs from it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "inspector/page.hpp"
#include "support.hpp"
#include "tests/support/test_paths.hpp"

namespace orvantis::inspector {
namespace {

using namespace test;

std::string page_file() {
  std::ifstream in(std::filesystem::path(orvantis::testing::paths::source_dir()) / "inspector" / "page.html",
                   std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Empty when equal; else the sizes and where the bytes part, which says more
// than two 15 kB strings printed whole.
std::string difference(std::string_view got, std::string_view want) {
  if (got == want) return {};
  const auto at = std::mismatch(got.begin(), got.end(), want.begin(), want.end()).first - got.begin();
  return std::to_string(got.size()) + " bytes instead of " + std::to_string(want.size()) + ", first difference at " +
         std::to_string(at) + ": \"" + std::string(got.substr(at, 40)) + "\" instead of \"" +
         std::string(want.substr(at, 40)) + "\"";
}

TEST(InspectorPageAsset, ServesThePageFileByteForByte) {
  const std::string file = page_file();
  ASSERT_FALSE(file.empty()) << "inspector/page.html not read";
  EXPECT_EQ(difference(inspector_page(), file), "");

  RunningInspector inspector;
  HttpClient client{inspector.port()};
  const auto response = client.get("/");
  EXPECT_EQ(difference(response.body(), file), "");
}

}  // namespace
}  // namespace orvantis::inspector
