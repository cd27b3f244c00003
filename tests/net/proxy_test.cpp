#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "net/proxy.hpp"

namespace orvantis::net {
namespace {

using Scheme = ProxyUrl::Scheme;

TEST(ProxyUrl, ParsesEachFormAndShowsNoCredentials) {
  struct Case {
    const char* text;
    Scheme scheme;
    const char* host;
    std::uint16_t port;
    std::optional<std::string> user, password;
    const char* display;
  } cases[] = {
      {"http://127.0.0.1:8888", Scheme::Http, "127.0.0.1", 8888, {}, {}, "http://127.0.0.1:8888"},
      {"proxy.corp:3128", Scheme::Http, "proxy.corp", 3128, {}, {}, "http://proxy.corp:3128"},
      {"HTTP://proxy.corp:3128/", Scheme::Http, "proxy.corp", 3128, {}, {}, "http://proxy.corp:3128"},
      {"http://proxy.corp", Scheme::Http, "proxy.corp", 1080, {}, {}, "http://proxy.corp:1080"},
      {"https://proxy.corp", Scheme::Https, "proxy.corp", 443, {}, {}, "https://proxy.corp:443"},
      {"socks5://[::1]:1080", Scheme::Socks5, "::1", 1080, {}, {}, "socks5://[::1]:1080"},
      {"socks5h://u:p@s:9", Scheme::Socks5h, "s", 9, "u", "p", "socks5h://s:9"},
      {"http://al%40ce:p%3As%25w@h:1", Scheme::Http, "h", 1, "al@ce", "p:s%w", "http://h:1"},
      {"http://user@h:1", Scheme::Http, "h", 1, "user", {}, "http://h:1"},
      {"http://u:p@ss@h:1", Scheme::Http, "h", 1, "u", "p@ss", "http://h:1"},
      {"  http://h:1  ", Scheme::Http, "h", 1, {}, {}, "http://h:1"},
  };
  for (const auto& c : cases) {
    auto url = parse_proxy_url(c.text);
    ASSERT_TRUE(url) << c.text << ": " << url.error();
    EXPECT_EQ(url->scheme, c.scheme) << c.text;
    EXPECT_EQ(url->host, c.host) << c.text;
    EXPECT_EQ(url->port, c.port) << c.text;
    EXPECT_EQ(url->user, c.user) << c.text;
    EXPECT_EQ(url->password, c.password) << c.text;
    EXPECT_EQ(url->display(), c.display) << c.text;
    // libcurl gets the same proxy back, credentials encoded again.
    auto again = parse_proxy_url(url->curl_url());
    ASSERT_TRUE(again) << url->curl_url();
    EXPECT_EQ(*again, *url) << c.text;
  }
}

TEST(ProxyUrl, RefusesWhatIsNoProxyAndNeverEchoesThePassword) {
  for (const char* text :
       {"", "ftp://h:1", "socks4://h:1", "http://", "http://h:0", "http://h:70000", "http://h:x", "http://h:1/path",
        "http://[::1", "http://[nothost]:1", "http://u:p%zz@h:1", "http://u:hunter2@:1", "http://h h:1"}) {
    auto url = parse_proxy_url(text);
    ASSERT_FALSE(url) << text;
    EXPECT_NE(url.error().find("proxy"), std::string::npos) << url.error();
    EXPECT_EQ(url.error().find("hunter2"), std::string::npos) << url.error();
  }
}

TEST(ProxySetting, NoneTurnsProxiesOff) {
  for (const char* text : {"none", "NONE", " none "}) {
    auto setting = parse_proxy_setting(text);
    ASSERT_TRUE(setting) << text;
    EXPECT_EQ(setting->kind, ProxySetting::Kind::None);
  }
  auto given = parse_proxy_setting("socks5://h:1");
  ASSERT_TRUE(given);
  EXPECT_EQ(given->kind, ProxySetting::Kind::Given);
  EXPECT_FALSE(parse_proxy_setting("nonsense://h"));
}

TEST(NoProxy, MatchesSuffixesAddressesRangesAndStar) {
  struct Case {
    const char* list;
    const char* host;
    bool exempt;
  } cases[] = {
      {"example.com", "example.com", true},
      {"example.com", "api.example.com", true},
      {".example.com", "api.example.com", true},
      {".example.com", "example.com", true},
      {"example.com", "badexample.com", false},
      {"example.com", "example.com.evil", false},
      {"EXAMPLE.com", "Api.Example.COM", true},
      {"a.test, example.com ,b.test", "x.example.com", true},
      {"a.test b.test", "b.test", true},
      {"*", "anything", true},
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.1", "127.0.0.2", false},
      {"10.0.0.0/8", "10.200.3.4", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"192.168.1.0/24", "192.168.1.255", true},
      {"::1", "::1", true},
      {"[::1]", "::1", true},
      {"2001:db8::/32", "2001:db8:5::1", true},
      {"2001:db8::/32", "2001:db9::1", false},
      {"10.0.0.0/8", "ten.example", false},
      {"", "example.com", false},
      {",,", "example.com", false},
  };
  for (const auto& c : cases) EXPECT_EQ(no_proxy_matches(c.list, c.host), c.exempt) << c.list << " / " << c.host;
}

TEST(SystemProxy, ServerAndBypassInBothForms) {
  struct ServerCase {
    const char* server;
    std::optional<std::string> chosen;
  } servers[] = {
      {"proxy.corp:8080", "proxy.corp:8080"},
      {"http=web:80;https=secure:8443;ftp=f:21", "secure:8443"},
      {"HTTPS=secure:8443", "secure:8443"},
      {"http=web:80", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : servers) EXPECT_EQ(system_proxy_server(c.server), c.chosen) << c.server;

  struct BypassCase {
    const char* bypass;
    const char* host;
    bool exempt;
  } bypasses[] = {
      {"<local>", "intranet", true},
      {"<local>", "edge.orvantis.vn", false},
      {"*.corp.local;<local>", "git.corp.local", true},
      {"*.corp.local", "corp.local", false},
      {"10.*", "10.1.2.3", true},
      {"edge.orvantis.vn", "EDGE.orvantis.vn", true},
      {"", "intranet", false},
  };
  for (const auto& c : bypasses)
    EXPECT_EQ(system_bypass_matches(c.bypass, c.host), c.exempt) << c.bypass << " / " << c.host;
}

// The rule over a fixed environment and system settings.
std::string chosen(const ProxySetting& setting, const std::map<std::string, std::string>& env, std::string_view host,
                   std::optional<platform::SystemProxy> system = std::nullopt, bool plain_http = false) {
  ProxySources sources{setting,
                       [&env](const char* name) -> std::optional<std::string> {
                         auto it = env.find(name);
                         if (it == env.end()) return std::nullopt;
                         return it->second;
                       },
                       std::move(system)};
  auto choice = choose_proxy(sources, host, plain_http);
  if (!choice) return "error: " + choice.error();
  return *choice ? (*choice)->display() : "none";
}

TEST(ProxyRule, FollowsCurlsOrderAndNoProxy) {
  const ProxySetting env_rule;
  const platform::SystemProxy system{true, "https=sys:3128;http=web:80", "<local>"};
  struct Case {
    std::map<std::string, std::string> env;
    std::optional<platform::SystemProxy> system;
    const char* host;
    const char* expected;
  } cases[] = {
      {{}, std::nullopt, "edge", "none"},
      {{{"https_proxy", "a:1"}, {"HTTPS_PROXY", "b:2"}, {"all_proxy", "c:3"}}, std::nullopt, "edge", "http://a:1"},
      {{{"HTTPS_PROXY", "b:2"}, {"all_proxy", "c:3"}, {"ALL_PROXY", "d:4"}}, std::nullopt, "edge", "http://b:2"},
      {{{"all_proxy", "socks5h://c:3"}, {"ALL_PROXY", "d:4"}}, std::nullopt, "edge", "socks5h://c:3"},
      {{{"ALL_PROXY", "d:4"}}, std::nullopt, "edge", "http://d:4"},
      {{{"https_proxy", ""}, {"HTTPS_PROXY", "b:2"}}, std::nullopt, "edge", "http://b:2"},
      {{{"http_proxy", "plain:80"}}, std::nullopt, "edge", "none"},  // http_proxy is for http:// URLs only
      {{{"https_proxy", "a:1"}, {"no_proxy", "edge"}}, std::nullopt, "edge", "none"},
      {{{"https_proxy", "a:1"}, {"NO_PROXY", ".orvantis.vn"}}, std::nullopt, "hn.orvantis.vn", "none"},
      {{{"https_proxy", "a:1"}, {"no_proxy", "other"}, {"NO_PROXY", "edge"}}, std::nullopt, "edge", "http://a:1"},
      {{}, system, "edge.orvantis.vn", "http://sys:3128"},
      {{}, system, "intranet", "none"},
      {{{"https_proxy", "a:1"}}, system, "edge", "http://a:1"},
      {{{"no_proxy", "*"}}, system, "edge.orvantis.vn", "none"},
      {{}, platform::SystemProxy{true, "http=web:80", ""}, "edge", "none"},
      {{}, platform::SystemProxy{false, "sys:3128", ""}, "edge", "none"},
  };
  for (const auto& c : cases) EXPECT_EQ(chosen(env_rule, c.env, c.host, c.system), c.expected) << c.expected;
}

// An http:// URL takes http_proxy, then all_proxy and ALL_PROXY, as curl
// (never HTTP_PROXY, which a CGI request's "Proxy:" header could set).
TEST(ProxyRule, AnHttpUrlTakesHttpProxy) {
  const struct {
    std::map<std::string, std::string> env;
    const char* expected;
  } cases[] = {
      {{{"http_proxy", "plain:80"}, {"https_proxy", "a:1"}}, "http://plain:80"},
      {{{"HTTP_PROXY", "upper:80"}}, "none"},
      {{{"https_proxy", "a:1"}, {"HTTPS_PROXY", "b:2"}}, "none"},
      {{{"http_proxy", ""}, {"all_proxy", "c:3"}}, "http://c:3"},
      {{{"ALL_PROXY", "socks5h://d:4"}}, "socks5h://d:4"},
      {{{"http_proxy", "plain:80"}, {"no_proxy", "cp.test"}}, "none"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(chosen(ProxySetting{}, c.env, "cp.test", std::nullopt, true), c.expected) << c.expected;
  // The scheme of the URL decides; the Control Plane's and the updates' calls ask by URL.
  ::setenv("http_proxy", "plain.test:8080", 1);
  for (const auto& [url, proxy] :
       {std::pair{"http://cp.test/api/v1/x", "http://plain.test:8080"},
        std::pair{"HTTP://cp.test/", "http://plain.test:8080"}, std::pair{"https://cp.test/api/v1/x", ""}}) {
    const auto got = curl_proxy_for_url(url);
    EXPECT_EQ(got ? *got : got.error().message(), proxy) << url;
  }
  ::unsetenv("http_proxy");
}

TEST(ProxyRule, TheCommandLineWinsAndNoneTurnsEverythingOff) {
  const std::map<std::string, std::string> env{{"https_proxy", "a:1"}, {"no_proxy", "local.test"}};
  const platform::SystemProxy system{true, "sys:3128", ""};
  EXPECT_EQ(chosen(*parse_proxy_setting("socks5://s:9"), env, "edge", system), "socks5://s:9");
  EXPECT_EQ(chosen(*parse_proxy_setting("socks5://s:9"), env, "local.test"), "none");
  EXPECT_EQ(chosen(*parse_proxy_setting("none"), env, "edge", system), "none");
}

TEST(ProxyRule, AVariableThatDoesNotParseIsAnErrorNamingIt) {
  const std::string got = chosen(ProxySetting{}, {{"HTTPS_PROXY", "ftp://u:hunter2@h:1"}}, "edge");
  EXPECT_NE(got.find("error:"), std::string::npos) << got;
  EXPECT_NE(got.find("HTTPS_PROXY"), std::string::npos) << got;
  EXPECT_EQ(got.find("hunter2"), std::string::npos) << got;
}

TEST(ProxyRule, HostOfAUrl) {
  EXPECT_EQ(host_of_url("https://api.orvantis.vn/v1/x?y=1"), "api.orvantis.vn");
  EXPECT_EQ(host_of_url("https://127.0.0.1:8443/"), "127.0.0.1");
  EXPECT_EQ(host_of_url("https://[::1]:8443/a"), "::1");
  EXPECT_EQ(host_of_url("https://u:p@dl.orvantis.vn"), "dl.orvantis.vn");
}

TEST(HttpConnect, RequestAndReplyHead) {
  const ProxyUrl plain = *parse_proxy_url("http://p:1");
  EXPECT_EQ(connect_request(plain, "edge.test", 4443),
            "CONNECT edge.test:4443 HTTP/1.1\r\nHost: edge.test:4443\r\n\r\n");
  EXPECT_EQ(connect_request(plain, "::1", 443), "CONNECT [::1]:443 HTTP/1.1\r\nHost: [::1]:443\r\n\r\n");
  // RFC 7617's own example.
  const ProxyUrl with_auth = *parse_proxy_url("http://Aladdin:open%20sesame@p:1");
  EXPECT_EQ(connect_request(with_auth, "e", 1),
            "CONNECT e:1 HTTP/1.1\r\nHost: e:1\r\nProxy-Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n\r\n");

  struct Case {
    const char* head;
    int status;  // 0: not a reply
    const char* reason;
  } cases[] = {
      {"HTTP/1.1 200 Connection established\r\n\r\n", 200, "Connection established"},
      {"HTTP/1.0 200\r\n\r\n", 200, ""},
      {"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n", 407,
       "Proxy Authentication Required"},
      {"HTTP/1.1 20x OK\r\n\r\n", 0, ""},
      {"HTTP/2 200\r\n\r\n", 0, ""},
      {"SSH-2.0-OpenSSH\r\n\r\n", 0, ""},
      {"HTTP/1.1 2000 OK\r\n\r\n", 0, ""},
  };
  for (const auto& c : cases) {
    auto reply = parse_connect_reply(c.head);
    EXPECT_EQ(reply.has_value(), c.status != 0) << c.head;
    if (!reply || c.status == 0) continue;
    EXPECT_EQ(reply->status, c.status) << c.head;
    EXPECT_EQ(reply->reason, c.reason) << c.head;
  }
}

}  // namespace
}  // namespace orvantis::net
