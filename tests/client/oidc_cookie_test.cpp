// The sign-in's cookies, pages and return paths.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "client/oidc_cookie.hpp"
#include "client/oidc_crypto.hpp"
#include "client/oidc_gate.hpp"
#include "client/oidc_pages.hpp"
#include "client/oidc_provider.hpp"

namespace orvantis::client {
namespace {

// Feeds fixed inputs to the sign-in's building blocks and compares the results with exact strings,
// so a change of format shows at once. The first three tests cover cookies: signed claims that
// must survive a round trip, header parsing, and the key file behind the signatures. The rest
// cover what the browser and the provider send or get: return paths, raw HTTP answers, query
// decoding and the discovery document. The tests share only this key and the fixed time, so they
// can run in any order.
const std::string kKey(32, 'k');
constexpr std::int64_t kCookieNow = 1'800'000'000;

TEST(OidcSessionCookie, OnlyOurOwnUnalteredAndFreshOnesAreTaken) {
  // The expiry is 60 s ahead of the fixed time. The rows below need that distance, because one of
  // them moves the reading time exactly onto it.
  const SessionClaims claims{"alice@example.vn", "u-1", "web.orvantis.vn", kCookieNow + 60};
  const std::string cookie = make_session_cookie(claims, kKey);
  EXPECT_EQ(read_session_cookie(cookie, kKey, "web.orvantis.vn", kCookieNow), claims);
  std::string altered = cookie;
  // Swapping between two letters guarantees a change whatever stood there. A fixed letter could
  // match the original and leave the cookie valid.
  altered[5] = altered[5] == 'A' ? 'B' : 'A';
  // Each row departs from the accepted call above in one respect, so a refusal has one cause. The
  // "expired" row reads at the very second of expiry: a cookie is good only while now is below it.
  const struct {
    const char* name;
    std::string value;
    std::string key;
    std::string host;
    std::int64_t now;
  } refused[] = {
      {"another key", cookie, std::string(32, 'x'), "web.orvantis.vn", kCookieNow},
      {"another tunnel", cookie, kKey, "api.orvantis.vn", kCookieNow},
      {"expired", cookie, kKey, "web.orvantis.vn", kCookieNow + 60},
      {"altered", altered, kKey, "web.orvantis.vn", kCookieNow},
      {"no signature", cookie.substr(0, cookie.rfind('.')), kKey, "web.orvantis.vn", kCookieNow},
      {"other version", "v2" + cookie.substr(2), kKey, "web.orvantis.vn", kCookieNow},
      {"huge", cookie + std::string(5000, 'a'), kKey, "web.orvantis.vn", kCookieNow},
      {"empty", "", kKey, "web.orvantis.vn", kCookieNow},
  };
  for (const auto& c : refused) EXPECT_FALSE(read_session_cookie(c.value, c.key, c.host, c.now)) << c.name;
  // A validly signed cookie whose body is not ours (no address) is refused too.
  const SessionClaims nobody{"", "u", "web.orvantis.vn", kCookieNow + 60};
  EXPECT_FALSE(read_session_cookie(make_session_cookie(nobody, kKey), kKey, "web.orvantis.vn", kCookieNow));
}

TEST(OidcCookies, HeaderParsingAndSetCookie) {
  // The header has two spaces after one separator, none after another, and the session name twice,
  // so parsing can't rely on "; " alone.
  const std::string header = "theme=dark; orvantis_session=abc; orvantis_login=l;  b=2;orvantis_session=second";
  EXPECT_EQ(cookie_value(header, "orvantis_session"), "abc") << "the first wins";
  EXPECT_EQ(cookie_value(header, "b"), "2");
  // A name must match whole: "orvantis" is only the start of two names here.
  EXPECT_FALSE(cookie_value(header, "orvantis"));
  EXPECT_FALSE(cookie_value("", "a"));
  // Both own names go, the repeated one included, and what is left is joined again with "; ".
  EXPECT_EQ(without_own_cookies(header), "theme=dark; b=2");
  EXPECT_EQ(without_own_cookies("orvantis_session=x"), "");
  // The number is the lifetime in seconds, 43200 being 12 hours, and the last argument adds
  // Secure. A lifetime of 0, as below, makes the browser drop the cookie.
  EXPECT_EQ(set_cookie("orvantis_session", "v", 43200, true),
            "orvantis_session=v; Path=/; Max-Age=43200; HttpOnly; SameSite=Lax; Secure");
  EXPECT_EQ(set_cookie("orvantis_login", "", 0, false), "orvantis_login=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax");
}

TEST(OidcCookies, TheSigningKeyIsMadeOnceAndKeptPrivate) {
  // The random part keeps test runs apart, and the folders don't exist yet, so the first load has
  // to create them as well as the key.
  const auto dir = std::filesystem::temp_directory_path() / ("orvantis-oidc-key-" + *random_token());
  const auto path = dir / "Orvantis" / "oidc-session.key";
  auto first = load_session_key(path);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->size(), 32u);
  EXPECT_EQ(*load_session_key(path), *first) << "read again, not made again";
#ifndef _WIN32
  // Only the bits of group and others are checked; the owner's may vary.
  const auto perms = std::filesystem::status(path).permissions();
  EXPECT_EQ(perms & (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
            std::filesystem::perms::none);
#endif
  // The temporary stream closes at the end of this statement, so the five bytes are on disk before
  // the next load reads them.
  std::ofstream(path, std::ios::trunc) << "short";
  auto replaced = load_session_key(path);
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->size(), 32u) << "a file of the wrong size is replaced";
  std::filesystem::remove_all(dir);
}

TEST(OidcPages, ReturnPathsStayOnTheTunnel) {
  // Browsers read a leading "//" as another host and treat a backslash like a slash, so both fall
  // back to "/". So does the sign-in's own callback, which must not become the page to return to.
  const struct {
    const char* target;
    const char* path;
  } cases[] = {
      {"/", "/"},
      {"/a/b?c=1&d=%2F", "/a/b?c=1&d=%2F"},
      {"//evil.example/x", "/"},
      {"/\\evil.example", "/"},
      {"/a\\b", "/"},
      {"http://evil.example/", "/"},
      {"evil", "/"},
      {"/.orvantis/callback?code=x", "/"},
      {"/a b", "/"},
      {"/a\x01", "/"},
      {"", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(safe_return_path(c.target), c.path) << c.target;
  // 3001 characters of an otherwise good path: length alone is enough to fall back.
  EXPECT_EQ(safe_return_path("/" + std::string(3000, 'a')), "/");
}

TEST(OidcPages, AnswersQueriesAndForms) {
  const std::string redirect = redirect_answer("/x", {"a=1", "b=2"});
  // The cookies come in the order given, each on its own header line.
  EXPECT_TRUE(redirect.starts_with("HTTP/1.1 302 Found\r\nSet-Cookie: a=1\r\nSet-Cookie: b=2\r\n"));
  EXPECT_NE(redirect.find("\r\nLocation: /x\r\nContent-Length: 0\r\n\r\n"), std::string::npos);
  EXPECT_NE(redirect.find("Connection: close"), std::string::npos);
  const std::string page = page_answer(403, "Không được phép", "<b>x@y.vn</b>", {}, false);
  EXPECT_TRUE(page.starts_with("HTTP/1.1 403 Forbidden\r\n"));
  EXPECT_NE(page.find("&lt;b&gt;x@y.vn&lt;/b&gt;"), std::string::npos) << "text from a provider is escaped";
  EXPECT_TRUE(page_answer(403, "t", "x", {}, true).ends_with("\r\n\r\n")) << "HEAD: no body";
  EXPECT_EQ(query_param("code=a%2Fb&state=s+t", "code"), "a/b");
  EXPECT_EQ(query_param("code=a%2Fb&state=s+t", "state"), "s t");
  // "codes" is not "code", and a name without "=" counts as present with an empty value. A missing
  // name or a broken escape gives no value at all.
  EXPECT_EQ(query_param("codes=1&code", "code"), "");
  EXPECT_FALSE(query_param("a=1", "code"));
  EXPECT_FALSE(query_param("code=%zz", "code"));
  // A space becomes %20, not "+", and only letters, digits and - . _ ~ stay as they are.
  EXPECT_EQ(form_encode("a b/c~d.e-f_g:h"), "a%20b%2Fc~d.e-f_g%3Ah");
}

TEST(OidcDiscovery, DocumentChecks) {
  const std::string issuer = "https://id.example.vn";
  const std::string good = R"({"issuer":"https://id.example.vn","authorization_endpoint":"https://id.example.vn/auth",
    "token_endpoint":"https://id.example.vn/token","jwks_uri":"https://id.example.vn/jwks",
    "userinfo_endpoint":"https://id.example.vn/me","code_challenge_methods_supported":["plain","S256"]})";
  auto meta = parse_discovery(good, issuer);
  ASSERT_TRUE(meta) << meta.error().message();
  EXPECT_EQ(meta->token_endpoint, "https://id.example.vn/token");
  EXPECT_EQ(meta->userinfo_endpoint, "https://id.example.vn/me");
  // Each row swaps one piece of the good document for another. The jwks_uri piece includes its
  // comma, so taking it out leaves valid JSON.
  const struct {
    std::string from, to, error;
  } cases[] = {
      {R"("issuer":"https://id.example.vn")", R"("issuer":"https://evil.example")",
       "issuer trong cấu hình OpenID khác: https://evil.example"},
      {R"("token_endpoint":"https://id.example.vn/token")", R"("token_endpoint":"http://id.example.vn/token")",
       "token_endpoint không dùng https: http://id.example.vn/token"},
      {R"("jwks_uri":"https://id.example.vn/jwks",)", "", "cấu hình OpenID thiếu jwks_uri"},
      {R"(["plain","S256"])", R"(["plain"])", "nhà cung cấp không hỗ trợ PKCE S256"},
  };
  for (const auto& c : cases) {
    std::string doc = good;
    // The piece must occur in the document letter for letter: otherwise find gives npos and
    // replace throws.
    doc.replace(doc.find(c.from), c.from.size(), c.to);
    auto refused = parse_discovery(doc, issuer);
    ASSERT_FALSE(refused) << c.error;
    EXPECT_EQ(refused.error().message(), c.error);
  }
  EXPECT_FALSE(parse_discovery("not json", issuer));
  // The issuer's trailing slash must not double the one before .well-known.
  EXPECT_EQ(discovery_url("https://id.example.vn/realms/x/"),
            "https://id.example.vn/realms/x/.well-known/openid-configuration");
}

}  // namespace
}  // namespace orvantis::client
