#pragma once
// A served folder for the static folder tests, with a secret just outside it:
// a request that escapes the folder would see "TOP SECRET".
//
//   secret.txt                 outside/inner.txt
//   public/index.html          public/a.txt ("hello, world\n")
//   public/sub/index.html      public/sub/page.txt
//   public/empty/ (no index: "a b.txt", "<x>&'.txt", "javascript:alert(1)", "inner/")
//   public/.well-known/security.txt
//   public/link_in -> a.txt    public/link_out -> ../secret.txt
//   public/dir_out -> ../outside
//   public/idx_out/index.html -> ../../secret.txt

#include <filesystem>
#include <string>

#include "client/static_folder.hpp"
#include "tests/config/temp_dir.hpp"

namespace orvantis::testing {

inline constexpr const char* kSecret = "TOP SECRET";
inline constexpr const char* kHello = "hello, world\n";

struct SampleFolder {
  TempDir base;
  std::filesystem::path root = base / "public";

  SampleFolder() {
    namespace fs = std::filesystem;
    base.write("secret.txt", kSecret);
    base.write("outside/inner.txt", kSecret);
    base.write("public/index.html", "<h1>home</h1>");
    base.write("public/a.txt", kHello);
    base.write("public/sub/index.html", "sub index");
    base.write("public/sub/page.txt", "sub page");
    base.write("public/empty/a b.txt", "");
    base.write("public/empty/<x>&'.txt", "");
    base.write("public/empty/javascript:alert(1)", "");
    fs::create_directories(root / "empty" / "inner");
    base.write("public/.well-known/security.txt", "contact");
    fs::create_symlink("a.txt", root / "link_in");
    fs::create_symlink("../secret.txt", root / "link_out");
    fs::create_directory_symlink("../outside", root / "dir_out");
    fs::create_directories(root / "idx_out");
    fs::create_symlink("../../secret.txt", root / "idx_out" / "index.html");
  }

  client::FolderOptions options(bool listing = false) const { return {root, listing}; }
};

}  // namespace orvantis::testing
