#include <gtest/gtest.h>

#include "config/project.hpp"
#include "temp_dir.hpp"

namespace orvantis::config {
namespace {

using proto::TunnelProtocol;
using testing::TempDir;

TEST(TunnelProtocolText, ParsesKnownNamesOnly) {
  const std::pair<const char*, std::optional<TunnelProtocol>> cases[] = {
      {"http", TunnelProtocol::Http},
      {" HTTPS ", TunnelProtocol::Http},
      {"Http", TunnelProtocol::Http},
      {"tcp", TunnelProtocol::Tcp},
      {"UDP", TunnelProtocol::Udp},
      {"ws", std::nullopt},
      {"", std::nullopt},
      {"h ttp", std::nullopt},
      {"\u00a0tcp", TunnelProtocol::Tcp},  // Unicode white space is trimmed too
      {"\u3000udp\u2003", TunnelProtocol::Udp},
      {"t\u00a0cp", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_tunnel_protocol(text), expected) << text;
}

struct TargetCase {
  std::string entry_toml;  // keys of one [[tunnels]] entry besides protocol
  std::string expected;    // target, or the error message
  bool ok;
};

TEST(ProjectEntries, LocalTargetRules) {
  const std::string hint = "' (yêu cầu định dạng host:port, ví dụ '127.0.0.1:3000')";
  const TargetCase cases[] = {
      {"local_port = 8080", "127.0.0.1:8080", true},
      {"local_port = 8080\nlocal_host = \"0.0.0.0\"", "0.0.0.0:8080", true},
      {"local_port = 8080\nlocal_target = \"10.0.0.5:22\"", "127.0.0.1:8080", true},
      {"local_port = 0", "127.0.0.1:0", true},
      {"local_target = \"[::1]:3000\"", "[::1]:3000", true},
      {"local_target = \"  db.local : 05432  \"", "db.local:5432", true},
      {"local_target = \"localhost:+80\"", "localhost:80", true},
      {"local_target = \"\\u00a0db.local\\u3000:\\u00a05432\\u00a0\"", "db.local:5432", true},
      {"local_target = \"localhost\"", "local_target không hợp lệ 'localhost" + hint, false},
      {"local_target = \":3000\"", "local_target thiếu host ':3000" + hint, false},
      {"local_target = \"localhost:0\"", "cổng trong local_target không hợp lệ 'localhost:0' (phải từ 1 đến 65535)",
       false},
      {"local_target = \"localhost:\"", "cổng trong local_target không hợp lệ 'localhost:' (phải từ 1 đến 65535)",
       false},
      {"local_target = \"localhost:70000\"",
       "cổng trong local_target không hợp lệ 'localhost:70000' (phải từ 1 đến 65535)", false},
      {"local_target = \"localhost:-1\"", "cổng trong local_target không hợp lệ 'localhost:-1' (phải từ 1 đến 65535)",
       false},
      {"local_target = \"localhost:99999999999999999999\"",
       "cổng trong local_target không hợp lệ 'localhost:99999999999999999999' (phải từ 1 đến 65535)", false},
      {"subdomain = \"x\"", "mục [[tunnels]] thiếu local_port (ví dụ local_port = 3000)", false},
  };
  for (const auto& c : cases) {
    auto config = parse_project_config("[[tunnels]]\nprotocol = \"tcp\"\n" + c.entry_toml + "\n");
    ASSERT_TRUE(config.ok()) << c.entry_toml << ": " << config.error().message();
    auto requests = project_tunnel_requests(*config);
    if (c.ok) {
      ASSERT_TRUE(requests.ok()) << c.entry_toml << ": " << requests.error().message();
      EXPECT_EQ(requests->at(0).local_target, c.expected);
    } else {
      ASSERT_FALSE(requests.ok()) << c.entry_toml;
      EXPECT_EQ(requests.error().message(), c.expected);
    }
  }
}

TEST(ProjectEntries, FieldsMapOntoRequestsInFileOrder) {
  auto config = parse_project_config(R"(
region = "hcm"
edge_addr = "e:1"
inspect_port = 5050
unknown_top = 1

[[tunnels]]
name = "web"
protocol = "https"
local_port = 3000
subdomain = ""
pin = "1234"
tunnel_id = "t-1"
extra = true

[[tunnels]]
protocol = "udp"
local_target = "127.0.0.1:19132"
preferred_port = 19132
)");
  ASSERT_TRUE(config.ok()) << config.error().message();
  EXPECT_EQ(config->region, "hcm");
  EXPECT_EQ(config->edge_addr, "e:1");
  EXPECT_EQ(config->inspect_port, 5050);
  auto requests = project_tunnel_requests(*config);
  ASSERT_TRUE(requests.ok());
  ASSERT_EQ(requests->size(), 2u);
  proto::TunnelRequest web;
  web.tunnel_id = "t-1";
  web.protocol = TunnelProtocol::Http;
  web.local_target = "127.0.0.1:3000";
  web.preferred_subdomain = "";
  web.pin = "1234";
  EXPECT_EQ(requests->at(0), web);
  EXPECT_EQ(requests->at(1).protocol, TunnelProtocol::Udp);
  EXPECT_EQ(requests->at(1).preferred_port, 19132);
}

TEST(ProjectEntries, FirstInvalidEntryStopsEverything) {
  auto config = parse_project_config(
      "[[tunnels]]\nprotocol = \"http\"\nlocal_port = 1\n[[tunnels]]\nprotocol = \"ws\"\nlocal_port = 2\n");
  ASSERT_TRUE(config.ok());
  auto requests = project_tunnel_requests(*config);
  ASSERT_FALSE(requests.ok());
  EXPECT_EQ(requests.error().message(), "giao thức không hợp lệ 'ws' (chỉ hỗ trợ http, tcp, udp)");
}

struct FileCase {
  const char* name;
  std::string text;
  std::string error_part;
};

// Loading the case's text from a file of that name fails with the expected
// words, and the file is left as it was.
void expect_refused_and_untouched(const FileCase& c, const char* name) {
  TempDir dir;
  const auto path = dir.write(name, c.text);
  auto config = load_project_config(path);
  ASSERT_FALSE(config.ok()) << c.name;
  EXPECT_NE(config.error().message().find(c.error_part), std::string::npos)
      << c.name << ": " << config.error().message();
  EXPECT_EQ(TempDir::read(path), c.text) << c.name;
}

TEST(ProjectFile, ReaderErrors) {
  const FileCase cases[] = {
      {"no tunnels", "region = \"hn\"\n", "file cấu hình orvantis.toml không có mục [[tunnels]] nào"},
      {"empty tunnels", "tunnels = []\n", "file cấu hình orvantis.toml không có mục [[tunnels]] nào"},
      {"port too big", "[[tunnels]]\nprotocol = \"tcp\"\nlocal_port = 70000\n", "`local_port`"},
      {"port wrong type", "[[tunnels]]\nprotocol = \"tcp\"\nlocal_port = \"80\"\n", "`local_port`"},
      {"both port keys", "[[tunnels]]\nprotocol = \"tcp\"\nlocal_port = 1\npublic_port = 2\npreferred_port = 3\n",
       "duplicate"},
      {"missing protocol", "[[tunnels]]\nlocal_port = 1\n", "missing field `protocol`"},
      {"syntax", "[[tunnels]\n", "line 1"},
  };
  for (const auto& c : cases) expect_refused_and_untouched(c, "other.toml");
}

// The TOML reader recurses once per level: deep nesting is refused before it
// runs, in every form TOML has, and the file stays as it was.
TEST(ProjectFile, NestingPastTheLimitIsRefusedBeforeParsing) {
  auto dotted = [](std::size_t parts) {
    std::string key = "a";
    for (std::size_t i = 1; i < parts; ++i) key += ".a";
    return key;
  };
  const std::string tunnel = "[[tunnels]]\nprotocol = \"tcp\"\nlocal_port = 22\n";
  const std::string kDeep = "nested deeper than 128 levels";
  const FileCase cases[] = {
      {"dotted key, 300 000 parts", dotted(300'000) + " = 1\n" + tunnel, kDeep},
      {"table header, 200 000 parts", "[" + dotted(200'000) + "]\nx = 1\n" + tunnel, kDeep},
      {"array of tables header", "[[" + dotted(129) + "]]\n" + tunnel, kDeep},
      {"header then dotted key", "[" + dotted(100) + "]\n" + dotted(29) + " = 1\n" + tunnel, kDeep},
      {"inline tables", "x = " + std::string(129, '{') + std::string(129, '}') + "\n" + tunnel, kDeep},
      {"arrays", "x = " + std::string(200, '[') + std::string(200, ']') + "\n" + tunnel, kDeep},
      // Dots and brackets inside strings and comments are text.
      {"quoted dots", "x = \"" + dotted(1000) + "\" # " + std::string(500, '[') + "\n[[tunnels]]\n", "`protocol`"},
      {"at the limit", "[" + dotted(127) + "]\nx = 1\n", "không có mục [[tunnels]] nào"},
  };
  for (const auto& c : cases) expect_refused_and_untouched(c, "orvantis.toml");
  // Long arrays of floats are not nesting.
  std::string floats = "x = [";
  for (int i = 0; i < 5000; ++i) floats += "1.5, ";
  EXPECT_TRUE(parse_project_config(floats + "2.5]\n" + tunnel).ok());
}

TEST(ProjectFile, UnreadableFileNamesThePathAsTyped) {
  auto config = load_project_config("no/such/orvantis.toml");
  ASSERT_FALSE(config.ok());
  EXPECT_EQ(config.error().message(),
            "không đọc được file cấu hình 'no/such/orvantis.toml': No such file or directory (os error 2)");
}

}  // namespace
}  // namespace orvantis::config
