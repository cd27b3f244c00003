// The Edge connection through real proxies (tinyproxy, microsocks) on loopback.
#include <gtest/gtest.h>

#include <cstring>

#include "../support/proxies.hpp"
#include "../control/test_pki.hpp"
#include "e2e.hpp"

namespace orvantis::testing {
namespace {

const char* const kProxiedReply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";

TcpServer proxied_service() {
  return TcpServer([](int fd) {
    char buf[4096];
    if (::recv(fd, buf, sizeof buf, 0) > 0) send_all(fd, kProxiedReply, std::strlen(kProxiedReply));
  });
}

// `orvantis http <service>` at `edge_host`:<edge port>, debug log on, with
// only the proxy variables the test gives.
std::unique_ptr<Process> proxied_client(const DevEdge& edge, const TempDir& home, std::uint16_t service,
                                        std::vector<std::string> extra_args, std::vector<std::string> env,
                                        const std::string& edge_host = "127.0.0.1") {
  std::vector<std::string> argv{env_or("ORVANTIS_BIN", "orvantis"), "--token", "dev-token", "--edge-addr",
                                edge_host + ":" + std::to_string(edge.port)};
  argv.insert(argv.end(), extra_args.begin(), extra_args.end());
  argv.insert(argv.end(), {"http", std::to_string(service), "--no-inspect"});
  bool own_roots = false;
  for (const auto& e : env) own_roots = own_roots || e.rfind("SSL_CERT_FILE=", 0) == 0;
  if (!own_roots) env.push_back("SSL_CERT_FILE=" + edge.cert.string());
  env = without_proxy_variables(std::move(env));
  env.insert(env.end(), {"HOME=" + home.path().string(), "XDG_CONFIG_HOME=" + home.path().string(),
                         "ORVANTIS_NO_AUTO_UPDATE=1", "NO_COLOR=1", "SPDLOG_LEVEL=debug"});
  return std::make_unique<Process>(argv, env);
}

// The tunnel is up and a request through it reaches the service.
::testing::AssertionResult serves(Process& client, DevEdge& edge) {
  if (!client.wait_out("Nhấn Ctrl+C")) return ::testing::AssertionFailure() << client.out() << client.err();
  const std::uint16_t public_port = edge.public_port("tun1");
  const std::string reply = exchange(public_port, "GET / HTTP/1.1\r\nHost: demo\r\n\r\n");
  if (reply != kProxiedReply) return ::testing::AssertionFailure() << "reply: " << reply << "\n" << client.out();
  return ::testing::AssertionSuccess();
}

// Two attempts: a refusal is a reconnect with the usual back-off, not the end.
bool retried_twice(Process& client) {
  const std::string line = "mất kết nối tới Edge; tự động kết nối lại";
  return eventually(
      [&] {
        const std::string out = client.out();
        const auto first = out.find(line);
        return first != std::string::npos && out.find(line, first + 1) != std::string::npos;
      },
      std::chrono::seconds(20));
}

bool have_proxies() { return have_program("/usr/bin/tinyproxy") && have_program("/usr/bin/microsocks"); }

TEST(EndToEndProxy, HttpConnectWithAndWithoutBasicAuth) {
  if (!have_proxies()) GTEST_SKIP() << "tinyproxy and microsocks come from scripts/setup";
  struct Case {
    const char* what;
    std::optional<std::pair<std::string, std::string>> auth;
    bool by_variable;  // https_proxy instead of --proxy
  } cases[] = {
      {"no auth, https_proxy", std::nullopt, true},
      {"basic auth, --proxy", std::pair<std::string, std::string>{"alice", "s3cretPw"}, false},
  };
  auto service = proxied_service();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TestEdge edge;  // one per case: each client's first tunnel is the Edge's tun1
    TinyProxy proxy({c.auth, {}});
    ASSERT_TRUE(proxy.ready);
    const std::string url = proxy.url(c.auth ? c.auth->first + ":" + c.auth->second : "");
    TempDir home;
    auto client = c.by_variable ? proxied_client(edge, home, service.port(), {}, {"https_proxy=" + url})
                                : proxied_client(edge, home, service.port(), {"--proxy", url}, {});
    EXPECT_TRUE(serves(*client, edge));
    EXPECT_TRUE(proxy.saw_connect_to(edge.port)) << proxy.log();
    // Debug names the proxy of the connection, never its credentials.
    EXPECT_NE(client->out().find("proxy=http://127.0.0.1:" + std::to_string(proxy.port)), std::string::npos)
        << client->out();
    if (c.auth) {
      EXPECT_EQ(client->out().find(c.auth->second), std::string::npos);
    }
  }
}

TEST(EndToEndProxy, HttpsProxyCarriesTheEdgesTlsInsideItsOwn) {
  if (!have_proxies() || !have_program("/usr/bin/stunnel4")) GTEST_SKIP() << "scripts/setup installs the proxies";
  TestEdge edge;
  auto service = proxied_service();
  TinyProxy proxy({std::pair<std::string, std::string>{"alice", "s3cretPw"}, {}});
  ASSERT_TRUE(proxy.ready);
  TempDir pki_dir;
  const TestPki pki = make_test_pki(pki_dir.path());
  TlsFront front(proxy.port, pki.server_cert, pki.server_key);
  ASSERT_TRUE(front.ready);
  // The client trusts the Edge's certificate and the proxy's CA.
  const auto roots = pki_dir.write("roots.pem", TempDir::read(edge.cert) + TempDir::read(pki.ca_cert));
  TempDir home;
  const std::string shown = "https://127.0.0.1:" + std::to_string(front.port);
  auto client = proxied_client(edge, home, service.port(),
                               {"--proxy", "https://alice:s3cretPw@127.0.0.1:" + std::to_string(front.port)},
                               {"SSL_CERT_FILE=" + roots.string()});
  EXPECT_TRUE(serves(*client, edge));
  EXPECT_TRUE(proxy.saw_connect_to(edge.port)) << proxy.log();
  EXPECT_NE(client->out().find("proxy=" + shown), std::string::npos) << client->out();
  EXPECT_EQ(client->out().find("s3cretPw"), std::string::npos);
}

TEST(EndToEndProxy, RefusalsAreNamedAndRetriedWithoutThePassword) {
  if (!have_proxies()) GTEST_SKIP() << "tinyproxy and microsocks come from scripts/setup";
  TestEdge edge;
  auto service = proxied_service();
  struct Case {
    const char* what;
    TinyProxyOptions options;
    std::string credentials;
    std::string status;
  } cases[] = {
      {"CONNECT to the Edge's port not allowed", {std::nullopt, {443}}, "", ": 403 Access violation"},
      {"no credentials", {std::pair<std::string, std::string>{"alice", "right"}, {}}, "", ": 407 Proxy Auth"},
      // tinyproxy answers wrong credentials on CONNECT with 401.
      {"wrong password", {std::pair<std::string, std::string>{"alice", "right"}, {}}, "alice:Wr0ngPass", ": 401 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TinyProxy proxy(c.options);
    ASSERT_TRUE(proxy.ready);
    TempDir home;
    auto client = proxied_client(edge, home, service.port(), {}, {"ORVANTIS_PROXY=" + proxy.url(c.credentials)});
    const std::string named =
        "proxy " + proxy.url() + " từ chối mở đường hầm tới 127.0.0.1:" + std::to_string(edge.port) + c.status;
    ASSERT_TRUE(retried_twice(*client)) << client->out() << client->err();
    EXPECT_NE(client->out().find("WARN orvantis_cli::client::session: không kết nối được tới Edge qua proxy"),
              std::string::npos)
        << client->out();
    EXPECT_NE(client->out().find(named), std::string::npos) << client->out();
    EXPECT_TRUE(proxy.saw_connect_to(edge.port)) << proxy.log();
    EXPECT_EQ(client->out().find("Wr0ngPass"), std::string::npos);
    EXPECT_EQ(client->err().find("Wr0ngPass"), std::string::npos);
  }
}

TEST(EndToEndProxy, Socks5WithAndWithoutPassword) {
  if (!have_proxies()) GTEST_SKIP() << "tinyproxy and microsocks come from scripts/setup";
  auto service = proxied_service();
  struct Case {
    const char* what;
    std::optional<std::pair<std::string, std::string>> auth;
    std::string scheme;
    std::string edge_host;
  } cases[] = {
      {"socks5, local DNS", std::nullopt, "socks5://", "localhost"},
      {"socks5h with user and password, the proxy resolves", std::pair<std::string, std::string>{"bob", "p@ss w"},
       "socks5h://bob:p%40ss%20w@", "localhost"},
      {"socks5 with an address", std::pair<std::string, std::string>{"bob", "pw"}, "socks5://bob:pw@", "127.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TestEdge edge;
    MicroSocks socks(c.auth);
    ASSERT_TRUE(socks.ready);
    TempDir home;
    const std::string url = c.scheme + "127.0.0.1:" + std::to_string(socks.port);
    auto client = proxied_client(edge, home, service.port(), {"--proxy", url}, {}, c.edge_host);
    EXPECT_TRUE(serves(*client, edge));
    EXPECT_NE(client->out().find("proxy=" + url.substr(0, url.find("://") + 3) + "127.0.0.1:"), std::string::npos)
        << client->out();
  }
}

TEST(EndToEndProxy, SocksRefusalIsNamedAndRetried) {
  if (!have_proxies()) GTEST_SKIP() << "tinyproxy and microsocks come from scripts/setup";
  TestEdge edge;
  auto service = proxied_service();
  MicroSocks socks(std::pair<std::string, std::string>{"bob", "right"});
  ASSERT_TRUE(socks.ready);
  TempDir home;
  const std::string shown = "socks5://127.0.0.1:" + std::to_string(socks.port);
  auto client = proxied_client(edge, home, service.port(),
                               {"--proxy", "socks5://bob:Wr0ngPass@127.0.0.1:" + std::to_string(socks.port)}, {});
  ASSERT_TRUE(retried_twice(*client)) << client->out() << client->err();
  EXPECT_NE(client->out().find("proxy " + shown + " (SOCKS5) từ chối tên người dùng hoặc mật khẩu"), std::string::npos)
      << client->out();
  EXPECT_EQ(client->out().find("Wr0ngPass"), std::string::npos);
}

TEST(EndToEndProxy, NoProxyAndNoneGoDirect) {
  if (!have_proxies()) GTEST_SKIP() << "tinyproxy and microsocks come from scripts/setup";
  auto service = proxied_service();
  TinyProxy proxy;
  ASSERT_TRUE(proxy.ready);
  struct Case {
    const char* what;
    std::vector<std::string> args, env;
  } cases[] = {
      {"no_proxy names the Edge's host", {}, {"https_proxy=" + proxy.url(), "no_proxy=localhost,127.0.0.1"}},
      {"NO_PROXY range", {}, {"HTTPS_PROXY=" + proxy.url(), "NO_PROXY=127.0.0.0/8"}},
      {"--proxy none", {"--proxy", "none"}, {"https_proxy=" + proxy.url(), "ALL_PROXY=" + proxy.url()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TestEdge edge;
    TempDir home;
    auto client = proxied_client(edge, home, service.port(), c.args, c.env);
    EXPECT_TRUE(serves(*client, edge));
    EXPECT_NE(client->out().find("proxy=none"), std::string::npos) << client->out();
    EXPECT_FALSE(proxy.saw_connect_to(edge.port)) << proxy.log();
  }
}

// A proxy variable that does not parse stays so: the command fails once with
// its error (status 1), naming the variable, instead of retrying forever.
TEST(EndToEndProxy, AMalformedProxyVariableFailsOnceWithItsError) {
  for (const char* variable : {"https_proxy=::not a url::", "ALL_PROXY=ftp://user:hunter2@proxy.test:21"}) {
    SCOPED_TRACE(variable);
    TestEdge edge;
    TempDir home;
    auto client = start_client(edge, home, {"tcp", "22"}, {variable});
    EXPECT_EQ(client->wait_exit(), 1);
    const std::string err = client->err();
    EXPECT_NE(err.find("Error: cài đặt proxy không hợp lệ"), std::string::npos) << err;
    EXPECT_NE(err.find(std::string(variable).substr(0, std::string(variable).find('='))), std::string::npos) << err;
    EXPECT_EQ(err.find("hunter2"), std::string::npos) << err;
    EXPECT_EQ(client->out().find("thử lại"), std::string::npos) << client->out();
  }
}

TEST(EndToEndProxy, UpTakesTheProjectFilesProxyUnlessTheCommandLineGivesOne) {
  if (!have_proxies()) GTEST_SKIP() << "tinyproxy and microsocks come from scripts/setup";
  auto service = proxied_service();
  struct Case {
    const char* what;
    std::vector<std::string> args;
    bool through_proxy;
  } cases[] = {{"the file's proxy", {}, true}, {"--proxy none over the file", {"--proxy", "none"}, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TestEdge edge;
    TinyProxy proxy;
    ASSERT_TRUE(proxy.ready);
    TempDir dir;
    const auto project =
        dir.write("orvantis.toml", "proxy = \"" + proxy.url() + "\"\n[[tunnels]]\nprotocol = \"http\"\nlocal_port = " +
                                       std::to_string(service.port()) + "\n");
    std::vector<std::string> argv{
        env_or("ORVANTIS_BIN", "orvantis"), "--token", "dev-token", "--backend", "native", "--edge-addr", edge.addr()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    argv.insert(argv.end(), {"up", project.string(), "--insecure-dev-tls"});
    Process client(argv,
                   without_proxy_variables({"HOME=" + dir.path().string(), "XDG_CONFIG_HOME=" + dir.path().string(),
                                            "ORVANTIS_NO_AUTO_UPDATE=1", "SSL_CERT_FILE=" + edge.cert.string()}));
    ASSERT_TRUE(client.wait_out("Nhấn Ctrl+C")) << client.out() << client.err();
    EXPECT_EQ(proxy.saw_connect_to(edge.port), c.through_proxy) << proxy.log();
  }
}

}  // namespace
}  // namespace orvantis::testing
