/*
 * Checks how a project file becomes tunnel requests and local service options.
 * parse_project_config works on text and a base folder, load_project_config reads a file and takes
 * its folder as the base. From the parsed config, project_tunnel_requests builds what is asked of
 * the server, and project_origins builds a map, keyed by local target text, of the services that
 * need options. Errors therefore surface at different stages, and the tests fix which stage
 * reports what. The remaining tests cover refused files, the nesting limit and suggestions for
 * misspelt keys.
 */
#include <gtest/gtest.h>

#include "config/project.hpp"
#include "temp_dir.hpp"

namespace orvantis::config {
namespace {

using proto::TunnelProtocol;
using testing::TempDir;

// Case and outer white space do not matter, white space inside the word does. https is another
// spelling of Http, not a protocol of its own.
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

// local_port wins when both keys are present, and local_host defaults to 127.0.0.1. In
// local_target the spaces around host and port are dropped and the port is read as a number, so "
// db.local : 05432 " becomes db.local:5432 and +80 becomes 80. Port 0 is accepted from local_port
// but refused in local_target.
TEST(ProjectEntries, LocalTargetRules) {
  // Tail shared by the two messages about the shape of the target; it starts with the quote that
  // closes the echoed text.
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
    // Parsing succeeds even for the bad targets: the target is first judged in
    // project_tunnel_requests, where the errors below come from.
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

// Unknown keys, at the top or in an entry, do not stop the file from loading.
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
  // Compared as a whole, so a field that was set unexpectedly would fail too. An empty subdomain
  // arrives as an empty string, not as an absent one, and "https" arrives as Http.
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

// The valid entry before the bad one is not returned: the result is the whole list or an error.
// The protocol stays plain text while parsing, which is why ws gets past the first step.
TEST(ProjectEntries, FirstInvalidEntryStopsEverything) {
  auto config = parse_project_config(
      "[[tunnels]]\nprotocol = \"http\"\nlocal_port = 1\n[[tunnels]]\nprotocol = \"ws\"\nlocal_port = 2\n");
  ASSERT_TRUE(config.ok());
  auto requests = project_tunnel_requests(*config);
  ASSERT_FALSE(requests.ok());
  EXPECT_EQ(requests.error().message(), "giao thức không hợp lệ 'ws' (chỉ hỗ trợ http, tcp, udp)");
}

const std::string kHttpEntry = "[[tunnels]]\nprotocol = \"http\"\nlocal_port = 3000\n";

// The keys about the local service, each read into the entry's options.
TEST(ProjectOrigins, KeysAreReadIntoTheEntry) {
  auto config = parse_project_config(R"(
[[tunnels]]
protocol = "http"
local_target = "https://localhost:8443"
host_header = "rewrite"
origin_ca = "certs/ca.pem"
origin_server_name = "api.internal"
origin_insecure = true
request_header_add = ["X-Env: dev", "X-Team: a"]
request_header_remove = "Cookie"
response_header_add = "Cache-Control: no-store"
response_header_remove = ["Server", "X-Powered-By"]
forwarded_headers = true
proxy_protocol = "v2"

[[tunnels]]
protocol = "http"
local_target = "./site"
file_listing = true
)",
                                     "/srv/proj");
  ASSERT_TRUE(config.ok()) << config.error().message();
  // Relative paths are resolved against the second argument, here /srv/proj, so certs/ca.pem is
  // stored as /srv/proj/certs/ca.pem. The header keys take one string or an array, and the order
  // of an array is kept.
  OriginOptions https;
  https.host_header = "rewrite";
  https.tls = {"/srv/proj/certs/ca.pem", "api.internal", true};
  https.request_header_add = {{"X-Env", "dev"}, {"X-Team", "a"}};
  https.request_header_remove = {"Cookie"};
  https.response_header_add = {{"Cache-Control", "no-store"}};
  https.response_header_remove = {"Server", "X-Powered-By"};
  https.forwarded_headers = true;
  https.proxy_protocol = ProxyProtocol::V2;
  EXPECT_EQ(config->tunnels.at(0).origin, https);
  // Everything but file_listing is at its default, which also shows that nothing carries over from
  // the entry before.
  OriginOptions listing;
  listing.file_listing = true;
  EXPECT_EQ(config->tunnels.at(1).origin, listing);

  auto requests = project_tunnel_requests(*config);
  ASSERT_TRUE(requests.ok()) << requests.error().message();
  EXPECT_EQ(requests->at(0).local_target, "https://localhost:8443");
  EXPECT_EQ(requests->at(1).local_target, "file:///srv/proj/site");
  auto origins = project_origins(*config);
  ASSERT_TRUE(origins.ok()) << origins.error().message();
  // The keys are the same texts as the requests' local_target, so the options for a request can be
  // looked up by its target.
  const std::map<std::string, Origin> expected = {
      {"https://localhost:8443", {{OriginKind::Tls, "localhost", "8443", {}}, https}},
      {"file:///srv/proj/site", {{OriginKind::Folder, {}, {}, "/srv/proj/site"}, listing}},
  };
  EXPECT_EQ(*origins, expected);
}

// Wrong types and bad values of the new keys are refused when the file is read,
// naming the key; the keys' absence changes nothing.
TEST(ProjectOrigins, BadValuesNameTheirKey) {
  // Two kinds of error: a wrong type is reported with its position, a bad value with the key in
  // front of the message. The column is that of the offending value: "host_header = " is 14
  // characters, so the 1 stands at column 15. Inside an array it is the element's own column, 37
  // for the 2 after "Server". Control characters are echoed escaped, as in \x0d\x0a.
  const std::pair<std::string, std::string> cases[] = {
      {"host_header = 1", "invalid type: integer, expected a string for key `host_header` at line 4, column 15"},
      {"origin_insecure = \"yes\"",
       "invalid type: string, expected a boolean for key `origin_insecure` at line 4, column 19"},
      {"request_header_add = { a = 1 }",
       "invalid type: table, expected a string or an array of strings for key `request_header_add` at line 4, column "
       "22"},
      {"response_header_remove = [\"Server\", 2]",
       "invalid type: integer, expected a string for key `response_header_remove` at line 4, column 37"},
      {"request_header_add = \"X-Env dev\"",
       "request_header_add: tiêu đề HTTP không hợp lệ 'X-Env dev' (yêu cầu dạng 'Tên: giá trị')"},
      {"response_header_add = [\"A: 1\", \"B: x\\r\\nC: 2\"]",
       "response_header_add: tiêu đề HTTP không hợp lệ 'B: x\\x0d\\x0aC: 2' (yêu cầu dạng 'Tên: giá trị')"},
      {"request_header_remove = \"a b\"", "request_header_remove: tên tiêu đề HTTP không hợp lệ 'a b'"},
      {"proxy_protocol = \"v3\"", "proxy_protocol: PROXY protocol phải là v1 hoặc v2 (nhận được 'v3')"},
      {"proxy_protocol = 2", "invalid type: integer, expected a string for key `proxy_protocol` at line 4, column 18"},
      {"origin_ca = \"\"", "origin_ca: đường dẫn tệp trống"},
      {"host_header = \"a b\"",
       "host_header: giá trị Host không hợp lệ 'a b' (dùng rewrite hoặc tên máy, VD: app.local)"},
      {"origin_server_name = \"\"", "origin_server_name: tên máy chủ TLS không hợp lệ ''"},
      {"file_listing = 1", "invalid type: integer, expected a boolean for key `file_listing` at line 4, column 16"},
  };
  for (const auto& [line, error] : cases) {
    auto config = parse_project_config(kHttpEntry + line + "\n", "/p");
    ASSERT_FALSE(config.ok()) << line;
    EXPECT_EQ(config.error().message(), error);
  }
  // Without any of these keys the options equal the default ones, and an origin with default
  // options and a plain address is left out of the map.
  auto plain = parse_project_config(kHttpEntry + "[[tunnels]]\nprotocol = \"udp\"\nlocal_port = 3000\n", "/p");
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->tunnels.at(0).origin, OriginOptions{});
  auto origins = project_origins(*plain);
  ASSERT_TRUE(origins.ok());
  EXPECT_TRUE(origins->empty());
}

// The sign-in's keys: the secret file from the file's folder, the patterns
// lower-cased, and bad values named by their key.
TEST(ProjectOrigins, SignInKeys) {
  auto config = parse_project_config(kHttpEntry +
                                         "oidc_issuer = \"https://id.example.vn\"\noidc_client_id = \"web\"\n"
                                         "oidc_client_secret_file = \"secrets/oidc.txt\"\n"
                                         "oidc_allow_email = [\"*@Example.vn\", \"boss@other.vn\"]\n"
                                         "oidc_scopes = \"openid email profile\"\n",
                                     "/p");
  ASSERT_TRUE(config.ok()) << config.error().message();
  const OidcOptions& oidc = config->tunnels.at(0).origin.oidc;
  EXPECT_EQ(oidc.issuer, "https://id.example.vn");
  EXPECT_EQ(oidc.client_id, "web");
  // Normalised so that the comparison holds with the platform's own separators.
  EXPECT_EQ(oidc.client_secret_file, std::filesystem::path("/p/secrets/oidc.txt").lexically_normal());
  EXPECT_EQ(oidc.allow_email, (std::vector<std::string>{"*@example.vn", "boss@other.vn"}));
  EXPECT_EQ(oidc.scope_text(), "openid email profile");
  auto origins = project_origins(*config);
  ASSERT_TRUE(origins.ok());
  EXPECT_EQ(origins->size(), 1u) << "a sign-in makes the origin one with options";
  // Each line is appended to a fresh entry, so a bad value is reported while parsing, before any
  // check of whether the sign-in keys fit together.
  for (const auto& [line, error] : std::vector<std::pair<std::string, std::string>>{
           {"oidc_scopes = \"email\"", "oidc_scopes: --oidc-scopes phải có openid"},
           {"oidc_allow_email = \"example.vn\"",
            "oidc_allow_email: mẫu email không hợp lệ 'example.vn' (dạng ten@example.vn hoặc *@example.vn)"},
           {"oidc_issuer = \"http://id.example.vn\"",
            "oidc_issuer: địa chỉ nhà cung cấp OIDC không hợp lệ 'http://id.example.vn': cần https:// (http:// chỉ "
            "cho máy này)"}}) {
    auto bad = parse_project_config(kHttpEntry + line + "\n", "/p");
    ASSERT_FALSE(bad.ok()) << line;
    EXPECT_EQ(bad.error().message(), error);
  }
}

// A socket's local target text, in the platform's separators.
std::string unix_text(std::filesystem::path path) { return "unix:" + path.make_preferred().string(); }

// Targets with a scheme and relative paths, from the project file's folder;
// a plain host:port with options is keyed by the same text as before.
TEST(ProjectOrigins, TargetsAndTheirKeys) {
  const struct {
    std::string entry;
    std::string local_target;
    OriginAddress address;  // kind Tcp with no options: not in the map
  } cases[] = {
      {"protocol = \"http\"\nlocal_target = \"unix:run/app.sock\"",
       unix_text("/p/run/app.sock"),
       {OriginKind::Unix, {}, {}, "/p/run/app.sock"}},
      {"protocol = \"tcp\"\nlocal_target = \"unix:///run/db.sock\"",
       unix_text("/run/db.sock"),
       {OriginKind::Unix, {}, {}, "/run/db.sock"}},
      {"protocol = \"http\"\nlocal_target = \"file:../www\"", "file:///www", {OriginKind::Folder, {}, {}, "/www"}},
      {"protocol = \"http\"\nlocal_target = \"https://[::1]\"",
       "https://[::1]:443",
       {OriginKind::Tls, "::1", "443", {}}},
      {"protocol = \"http\"\nlocal_target = \"http://localhost:5173\"", "localhost:5173", {}},
      {"protocol = \"http\"\nlocal_port = 3000\nlocal_target = \"./ignored\"", "127.0.0.1:3000", {}},
      {"protocol = \"tcp\"\nlocal_target = \"[::1]:22\"\nproxy_protocol = \"v1\"",
       "[::1]:22",
       {OriginKind::Tcp, "::1", "22", {}}},
  };
  for (const auto& c : cases) {
    auto config = parse_project_config("[[tunnels]]\n" + c.entry + "\n", "/p");
    ASSERT_TRUE(config.ok()) << c.entry << ": " << config.error().message();
    auto requests = project_tunnel_requests(*config);
    ASSERT_TRUE(requests.ok()) << c.entry << ": " << requests.error().message();
    EXPECT_EQ(requests->at(0).local_target, c.local_target);
    auto origins = project_origins(*config);
    ASSERT_TRUE(origins.ok()) << c.entry << ": " << origins.error().message();
    // A default address marks the plain targets. For those the map must be empty, since there is
    // nothing to record beyond the text in the request.
    if (c.address == OriginAddress{}) {
      EXPECT_TRUE(origins->empty()) << c.entry;
    } else {
      ASSERT_EQ(origins->size(), 1u) << c.entry;
      // The lookup itself checks the key: at() throws if the map is keyed by anything but the
      // request's target.
      EXPECT_EQ(origins->at(c.local_target).address, c.address);
    }
  }
}

TEST(ProjectOrigins, EntriesThatDoNotFitOrDisagreeAreRefused) {
  const std::pair<std::string, std::string> cases[] = {
      {"protocol = \"tcp\"\nlocal_target = \"./site\"", "tùy chọn thư mục tĩnh chỉ dùng cho tunnel HTTP"},
      {"protocol = \"udp\"\nlocal_port = 53\nproxy_protocol = \"v1\"",
       "tùy chọn của dịch vụ cục bộ chỉ dùng cho tunnel HTTP hoặc TCP"},
      {"protocol = \"http\"\nlocal_port = 3000\norigin_insecure = true",
       "tùy chọn --origin-ca/--origin-server-name/--origin-insecure chỉ dùng cho https://"},
      {"protocol = \"http\"\nlocal_target = \"https://a:0\"",
       "mục tiêu cục bộ không hợp lệ 'https://a:0' (ví dụ: 3000, https://localhost:8443, unix:/run/app.sock, "
       "./public)"},
      // The same local target twice with different options: the map cannot hold both.
      {"protocol = \"tcp\"\nlocal_port = 3000\nproxy_protocol = \"v1\"",
       "hai mục [[tunnels]] cùng local_target '127.0.0.1:3000' nhưng khác tùy chọn dịch vụ cục bộ (host_header, "
       "origin_*, *_header_*, proxy_protocol...)"},
  };
  for (const auto& [entry, error] : cases) {
    auto config = parse_project_config(kHttpEntry + "[[tunnels]]\n" + entry + "\n", "/p");
    ASSERT_TRUE(config.ok()) << entry << ": " << config.error().message();
    auto origins = project_origins(*config);
    ASSERT_FALSE(origins.ok()) << entry;
    EXPECT_EQ(origins.error().message(), error);
  }
  // The same target with the same options, and UDP on the same port, are fine.
  const std::string header = "forwarded_headers = true\n";
  // The two HTTP entries fall on one key and agree, so they share one element. The UDP entry has
  // no options and adds none.
  auto same = parse_project_config(
      kHttpEntry + header + kHttpEntry + header + "[[tunnels]]\nprotocol = \"udp\"\nlocal_port = 3000\n", "/p");
  ASSERT_TRUE(same.ok());
  auto origins = project_origins(*same);
  ASSERT_TRUE(origins.ok()) << origins.error().message();
  EXPECT_EQ(origins->size(), 1u);
}

// Loaded from a file, relative paths start at the file's folder.
TEST(ProjectOrigins, RelativePathsFollowTheFile) {
  TempDir dir;
  const auto path =
      dir.write("proj/orvantis.toml",
                "[[tunnels]]\nprotocol = \"http\"\nlocal_target = \"https://localhost:8443\"\norigin_ca = \"ca.pem\"\n"
                "[[tunnels]]\nprotocol = \"http\"\nlocal_target = \"site/\"\n");
  auto config = load_project_config(path);
  ASSERT_TRUE(config.ok()) << config.error().message();
  // The file was written one level down, so the expected base is proj and not the temporary folder
  // itself.
  const auto folder = dir.path() / "proj";
  EXPECT_EQ(config->folder, folder);
  EXPECT_EQ(config->tunnels.at(0).origin.tls.ca_file, folder / "ca.pem");
  auto requests = project_tunnel_requests(*config);
  ASSERT_TRUE(requests.ok());
  // "site/" has to give the same text as the folder without the slash. Building the expected text
  // with origin_target_text keeps the test free of platform path details.
  EXPECT_EQ(requests->at(1).local_target, origin_target_text({OriginKind::Folder, {}, {}, folder / "site"}));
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
  // Read again after the failed load: a refusal must not rewrite the user's file.
  EXPECT_EQ(TempDir::read(path), c.text) << c.name;
}

TEST(ProjectFile, ProxyKeyIsCheckedWhenRead) {
  auto given = parse_project_config("proxy = \"socks5://u:p@127.0.0.1:1080\"\n");
  ASSERT_TRUE(given) << given.error().message();
  // A valid proxy is kept as typed, user and password included; the word none is a value of its
  // own, different from a missing key.
  EXPECT_EQ(given->proxy, "socks5://u:p@127.0.0.1:1080");
  auto none = parse_project_config("proxy = \"none\"\n");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->proxy, "none");
  auto absent = parse_project_config("region = \"hn\"\n");
  ASSERT_TRUE(absent);
  EXPECT_EQ(absent->proxy, std::nullopt);
  auto bad = parse_project_config("proxy = \"gopher://u:hunter2@h:1\"\n");
  ASSERT_FALSE(bad);
  // rfind with position 0 can match only at the start, so this checks the beginning of the
  // message.
  EXPECT_EQ(bad.error().message().rfind("proxy: địa chỉ proxy không hợp lệ", 0), 0u) << bad.error().message();
  // full_text is searched as well as the message above, so that the password does not slip out
  // through the longer form.
  EXPECT_EQ(bad.error().full_text().find("hunter2"), std::string::npos);
  EXPECT_FALSE(parse_project_config("proxy = 8080\n"));
}

TEST(ProjectFile, ReaderErrors) {
  // error_part is a fragment to be found, not the whole message. public_port and preferred_port
  // set the same field, which is why giving both is reported as a duplicate. A missing list and an
  // empty one get the same answer.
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
  // Builds a key with the given number of parts: dotted(3) is "a.a.a".
  auto dotted = [](std::size_t parts) {
    std::string key = "a";
    for (std::size_t i = 1; i < parts; ++i) key += ".a";
    return key;
  };
  const std::string tunnel = "[[tunnels]]\nprotocol = \"tcp\"\nlocal_port = 22\n";
  const std::string kDeep = "nested deeper than 128 levels";
  // Levels add up across a header and the key below it: 100 parts in the header and 29 in the key
  // make 129, one more than the limit. "At the limit" is 127 + 1 = 128, which passes the depth
  // check and fails later for having no tunnels. The braces are not valid TOML, yet the depth is
  // what gets reported, so the check must come before the parser. The quoted dots likewise get as
  // far as the missing protocol.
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
  // Puts 5000 dots and commas on one line. Neither a decimal point nor a further element of the
  // same array may count as a level.
  for (int i = 0; i < 5000; ++i) floats += "1.5, ";
  // tunnel is added because a file without an entry would be refused for that reason instead.
  EXPECT_TRUE(parse_project_config(floats + "2.5]\n" + tunnel).ok());
}

// The path is quoted as given, without being made absolute. The rest is the system's text and
// number for a missing file, so the expected message is tied to platforms that word it this way.
TEST(ProjectFile, UnreadableFileNamesThePathAsTyped) {
  auto config = load_project_config("no/such/orvantis.toml");
  ASSERT_FALSE(config.ok());
  EXPECT_EQ(config.error().message(),
            "không đọc được file cấu hình 'no/such/orvantis.toml': No such file or directory (os error 2)");
}

}  // namespace
}  // namespace orvantis::config

namespace orvantis::config {
namespace {

TEST(ProjectIgnoredKeys, ClosestKnownKey) {
  // The views point at string literals, which live as long as the program.
  const std::vector<std::string_view> known = {"region", "edge_addr", "inspect_port", "tunnels", "proxy"};
  // A suggestion needs a small number of edits, and short keys get less room than long ones.
  // "tunnel" lacks one letter and "inspect-port" differs in one, so both are matched; an empty key
  // gets no suggestion.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"regoin", "region"},  // a swap of neighbours is one edit
      {"Region", "region"},  // case is no edit
      {"edge_adr", "edge_addr"}, {"inspect-port", "inspect_port"}, {"tunnel", "tunnels"},
      {"proxi", "proxy"},        {"colour", std::nullopt},  // three edits from anything
      {"xy", std::nullopt},                                 // a two-letter key retyped whole is no slip
      {"", std::nullopt},
  };
  for (const auto& [key, expected] : cases) EXPECT_EQ(closest_key(key, known), expected) << key;
}

// Misspelt keys are collected and the file still loads. Known keys such as proxy and
// origin_insecure must not show up, even when their value is false.
TEST(ProjectIgnoredKeys, TopLevelAndPerEntryInFileOrder) {
  auto config = parse_project_config(R"(
regoin = "hn"
proxy = "http://127.0.0.1:3128"
zzz_unrelated = 1

[[tunnels]]
protocol = "http"
local_port = 3000
subdomian = "web"
origin_insecure = false

[[tunnels]]
protocol = "tcp"
local_port = 22
public_prot = 2222
forwarded_header = true
)");
  ASSERT_TRUE(config) << config.error().message();
  // Each element holds the entry's index, the key as typed and the suggested key. No index means
  // the top level; 0 and 1 count the [[tunnels]] entries from zero. zzz_unrelated is listed too,
  // but without a suggestion because nothing known is near it.
  const std::vector<IgnoredKey> expected = {
      {std::nullopt, "regoin", "region"}, {std::nullopt, "zzz_unrelated", std::nullopt}, {0, "subdomian", "subdomain"},
      {1, "public_prot", "public_port"},  {1, "forwarded_header", "forwarded_headers"},
  };
  EXPECT_EQ(config->ignored, expected);
}

// Guards against a key that is read but absent from the known ones, which would be reported as
// ignored although it took effect. A new key should be added here as well. public_port is left out
// beside preferred_port because the two together are a duplicate.
TEST(ProjectIgnoredKeys, EveryReadKeyIsKnown) {
  auto config = parse_project_config(R"(
region = "hn"
edge_addr = "127.0.0.1:4443"
inspect_port = 4041
[[tunnels]]
name = "a"
protocol = "http"
local_port = 3000
local_host = "127.0.0.1"
local_target = "127.0.0.1:3000"
subdomain = "x"
pin = "1234"
tunnel_id = "t"
host_header = "rewrite"
origin_server_name = "api.internal"
origin_insecure = false
request_header_add = "X-A: 1"
request_header_remove = "Cookie"
response_header_add = ["X-B: 2"]
response_header_remove = "Server"
forwarded_headers = true
proxy_protocol = "v1"
file_listing = false
[[tunnels]]
protocol = "tcp"
local_port = 22
preferred_port = 2222
)");
  ASSERT_TRUE(config) << config.error().message();
  // front() on an empty list would be undefined, but the streamed text is evaluated only on
  // failure, when there is at least one element to name.
  EXPECT_TRUE(config->ignored.empty()) << config->ignored.front().key;
}

}  // namespace
}  // namespace orvantis::config
