/*
 * Runs the `orvantis` binary on config files written to a temporary directory and checks its exit
 * status, stdout and stderr. Accepted files go through `up --check` alone, while refused ones go
 * through plain `up` first and then `up --check`, and the two results must agree. Paths differ
 * from run to run, so expected text that names one is built from the TempDir.
 */
#include <gtest/gtest.h>

#include "run_binary.hpp"

namespace orvantis::testing {
namespace {

// `up --check` prints the tunnels and the ignored keys, reads no credentials
// and connects nowhere (the Edge address is a port nothing listens on).
TEST(UpCheck, ListsTunnelsAndIgnoredKeys) {
  TempDir dir;
  // The folder has to exist, or the config is refused like the missing-folder case below.
  dir.write("public/index.html", "hi");
  // The misspelt `regoin` and `subdomian` must stay, as the expected output ends with a hint for
  // each. With `subdomian` ignored, the web tunnel has no subdomain and its row shows the random
  // one.
  const auto file = dir.write("orvantis.toml", R"(
regoin = "hn"
[[tunnels]]
name = "web"
protocol = "http"
local_port = 3000
subdomian = "myapp"
[[tunnels]]
name = "tệp"
protocol = "http"
local_target = "./public"
subdomain = "files"
[[tunnels]]
protocol = "tcp"
local_target = "10.0.0.5:22"
public_port = 2222
[[tunnels]]
name = "game"
protocol = "udp"
local_port = 19132
)");
  auto r = run_orvantis({"--edge-addr", "127.0.0.1:1", "up", "--check", file.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::string folder = "file://" + (dir.path() / "public").lexically_normal().string();
  const auto pad = [&folder](std::size_t used) { return std::string(folder.size() - used + 2, ' '); };
  EXPECT_EQ(r.out, "Tệp cấu hình " + file.string() + " hợp lệ: 4 tunnel sẽ được mở.\n\n" +
                       "  TÊN   GIAO THỨC  DỊCH VỤ CỤC BỘ" + pad(14) + "SUBDOMAIN/CỔNG\n" +
                       "  web   http       127.0.0.1:3000" + pad(14) + "(ngẫu nhiên)\n" + "  tệp   http       " +
                       folder + pad(folder.size()) + "files\n" + "  -     tcp        10.0.0.5:22" + pad(11) +
                       "cổng 2222\n" + "  game  udp        127.0.0.1:19132" + pad(15) + "(ngẫu nhiên)\n" +
                       "\nCác khóa sau không được dùng và sẽ bị bỏ qua:\n"
                       "  cấp ngoài cùng: regoin (có lẽ ý bạn là \"region\")\n"
                       "  [[tunnels]] thứ 1: subdomian (có lẽ ý bạn là \"subdomain\")\n");
}

// The access rules of each tunnel that has some, UDP's address rules too,
// without a password.
TEST(UpCheck, ListsTheAccessRules) {
  TempDir dir;
  const auto file = dir.write("orvantis.toml", R"(
[[tunnels]]
name = "web"
protocol = "http"
local_port = 3000
basic_auth = "alice:s3cret"
[[tunnels]]
protocol = "tcp"
local_port = 22
[[tunnels]]
name = "game"
protocol = "udp"
local_port = 19132
allow_cidr = ["127.0.0.0/8", "::1"]
deny_cidr = "127.0.0.2"
)");
  auto r = run_orvantis({"--edge-addr", "127.0.0.1:1", "up", "--check", file.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  // `deny_cidr` given as a bare string counts as one range. The tcp tunnel has no rules, so no
  // line for it stands between web and game.
  const std::string rules =
      "\nQuy tắc truy cập:\n  web: mật khẩu (1 người dùng)\n"
      "  game: chỉ cho phép 2 dải IP, chặn 1 dải IP\n";
  EXPECT_NE(r.out.find(rules), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("s3cret"), std::string::npos);
}

// A file `up` refuses gets the same error and status from `up --check`; `up`
// stops there before it needs credentials.
TEST(UpCheck, RefusesWhatUpRefuses) {
  struct Case {
    const char* name;
    const char* text;
    std::vector<std::string> globals;
  } cases[] = {
      {"no-tunnels", "region = \"hn\"\n", {}},
      {"syntax", "[[tunnels]\n", {}},
      {"bad-protocol", "[[tunnels]]\nprotocol = \"ftp\"\nlocal_port = 1\n", {}},
      {"no-port", "[[tunnels]]\nprotocol = \"tcp\"\n", {}},
      {"missing-folder", "[[tunnels]]\nprotocol = \"http\"\nlocal_target = \"./nowhere\"\n", {}},
      {"origin-on-pangolin",
       "[[tunnels]]\nprotocol = \"http\"\nlocal_port = 1\nforwarded_headers = true\n",
       {"--backend", "pangolin"}},
  };
  TempDir dir;
  for (const auto& c : cases) {
    const std::string file = dir.write(std::string(c.name) + ".toml", c.text).string();
    auto args = c.globals;
    args.insert(args.end(), {"up", file});
    const RunResult up = run_orvantis(args);
    args.push_back("--check");
    const RunResult check = run_orvantis(args);
    // Without the fixed 1, the comparison with `up` would also pass if both runs accepted the
    // file.
    EXPECT_EQ(check.status, 1) << c.name;
    EXPECT_EQ(check.status, up.status) << c.name;
    EXPECT_EQ(check.err, up.err) << c.name;
    EXPECT_EQ(check.out, "") << c.name;
    // rfind with position 0 can match only at the very start, so this is a prefix test.
    EXPECT_EQ(check.err.rfind("Error: ", 0), 0u) << c.name << ": " << check.err;
  }
  const RunResult missing = run_orvantis({"up", "--check", (dir / "absent.toml").string()});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("không đọc được file cấu hình"), std::string::npos) << missing.err;
}

}  // namespace
}  // namespace orvantis::testing
