/*
 * Checks the settings for an OIDC sign-in in front of a tunnel. Single texts go through parsers
 * that trim, normalise or refuse them, and the normalised values are what the later checks and
 * email_allowed work with. check_oidc then judges whether the options fit each other, and
 * check_origin whether they fit the protocol, the kind of local service and the access rules
 * beside them. Several tests change one field of an accepted value at a time, so the order of
 * their statements matters.
 */
#include <gtest/gtest.h>

#include "config/oidc.hpp"
#include "config/origin.hpp"

namespace orvantis::config {
namespace {

// Surrounding spaces go, but the rest of the text is kept as typed. Plain http is accepted for
// localhost and loopback addresses; localhost.example.vn shows that the host is compared whole and
// not by its beginning. A query, a fragment or a user part is refused even with https.
TEST(OidcIssuer, HttpsOrThisMachineOnly) {
  const struct {
    std::string text;
    std::optional<std::string> issuer;  // none: refused
  } cases[] = {
      {"https://accounts.example.vn", "https://accounts.example.vn"},
      {" https://id.example.vn/realms/dev/ ", "https://id.example.vn/realms/dev/"},  // the "/" is the issuer's
      {"http://localhost:8080", "http://localhost:8080"},
      {"http://127.0.0.1:9000/x", "http://127.0.0.1:9000/x"},
      {"http://[::1]:9000", "http://[::1]:9000"},
      {"http://id.example.vn", std::nullopt},
      {"http://localhost.example.vn", std::nullopt},
      {"ftp://id.example.vn", std::nullopt},
      {"https://", std::nullopt},
      {"https://id.example.vn/?tenant=1", std::nullopt},
      {"https://id.example.vn/#x", std::nullopt},
      {"https://user@id.example.vn", std::nullopt},
      {"https://id example.vn", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = parse_oidc_issuer(c.text);
    if (c.issuer) {
      ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().message();
      EXPECT_EQ(*parsed, *c.issuer);
    } else {
      ASSERT_FALSE(parsed) << c.text;
      EXPECT_TRUE(parsed.error().message().starts_with("địa chỉ nhà cung cấp OIDC không hợp lệ")) << c.text;
    }
  }
}

TEST(OidcEmail, PatternsAndWhoTheyLetIn) {
  // The star can stand for the whole part before the @ and nothing else: not a piece of it, and
  // not a piece of the domain.
  for (const char* bad : {"", "example.vn", "@example.vn", "a@", "a@b@c", "*a@example.vn", "a*@example.vn", "*@*.vn",
                          "**@example.vn", "a b@example.vn"}) {
    auto parsed = parse_email_pattern(bad);
    ASSERT_FALSE(parsed) << bad;
    EXPECT_NE(parsed.error().message().find("*@example.vn"), std::string::npos) << "the error shows the forms";
  }
  EXPECT_EQ(*parse_email_pattern(" An@Example.VN "), "an@example.vn");
  // Entries pass through parse_email_pattern because it lower-cases them: "*@Example.vn" is stored
  // as "*@example.vn". The address to check may come in any case.
  const std::vector<std::string> list{*parse_email_pattern("boss@other.vn"), *parse_email_pattern("*@Example.vn")};
  const struct {
    const char* email;
    bool allowed;
  } cases[] = {
      {"alice@example.vn", true},      {"ALICE@EXAMPLE.VN", true},
      {"boss@other.vn", true},         {"eve@other.vn", false},
      {"alice@sub.example.vn", false}, {"alice@example.vn.evil", false},
      {"example.vn", false},           {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(email_allowed(list, c.email), c.allowed) << c.email;
  EXPECT_TRUE(email_allowed({}, "anyone@anywhere.vn")) << "no list: every verified address";
}

TEST(OidcScopes, OpenidIsRequiredAndTheTextIsNormalised) {
  // Commas and runs of spaces both separate scopes; the result has one space between them.
  EXPECT_EQ(*parse_oidc_scopes("openid  email,profile"), "openid email profile");
  for (const char* bad : {"email profile", "", "openid e\"mail", "openid\x01"})
    EXPECT_FALSE(parse_oidc_scopes(bad)) << bad;
  // With no scopes set, scope_text supplies a default that already holds openid.
  EXPECT_EQ(OidcOptions{}.scope_text(), "openid email");
}

TEST(OidcOptionsCheck, KeysThatGoTogether) {
  OidcOptions none;
  EXPECT_TRUE(check_oidc(none));
  OidcOptions orphan;
  // An allow list without an issuer is an error and is not silently dropped.
  orphan.allow_email = {"*@example.vn"};
  EXPECT_EQ(check_oidc(orphan).error().message(), "các tùy chọn --oidc-* cần --oidc-issuer");
  OidcOptions no_client;
  no_client.issuer = "https://id.example.vn";
  EXPECT_EQ(check_oidc(no_client).error().message(), "--oidc-issuer cần --oidc-client-id");
  // The same options pass once the client id is there; a client secret is not required.
  no_client.client_id = "web";
  EXPECT_TRUE(check_oidc(no_client));
  EXPECT_TRUE(*parse_oidc_client_id(" web-app.1 ") == "web-app.1");
  EXPECT_FALSE(parse_oidc_client_id("a b"));
}

TEST(OidcOptionsCheck, OnlyInFrontOfAnHttpService) {
  Origin origin;
  origin.address = {OriginKind::Tcp, "127.0.0.1", "3000", {}};
  origin.options.oidc.issuer = "https://id.example.vn";
  origin.options.oidc.client_id = "web";
  EXPECT_TRUE(check_origin(proto::TunnelProtocol::Http, origin));
  // The sign-in needs request heads to be read but not rewritten, so the two questions have
  // separate answers.
  EXPECT_TRUE(origin.options.reads_heads());
  EXPECT_FALSE(origin.options.edits_requests()) << "the sign-in alone edits no head of its own";
  EXPECT_FALSE(check_origin(proto::TunnelProtocol::Tcp, origin));
  EXPECT_FALSE(check_origin(proto::TunnelProtocol::Udp, origin));
  // The options stay as they were, so the refusal comes from the folder address: this sign-in
  // needs a service to stand in front of.
  origin.address = {OriginKind::Folder, {}, {}, "/srv/www"};
  EXPECT_FALSE(check_origin(proto::TunnelProtocol::Http, origin));
}

// Address rules and rates stand in front of a sign-in; a password beside it
// would be a second sign-in, refused at start.
TEST(OidcOptionsCheck, BesideTheAccessRules) {
  Origin origin;
  origin.address = {OriginKind::Tcp, "127.0.0.1", "3000", {}};
  origin.options.oidc.issuer = "https://id.example.vn";
  origin.options.oidc.client_id = "web";
  origin.options.access.allow_cidr = {*parse_cidr("203.0.113.0/24")};
  origin.options.access.rate_limit = *parse_rate_limit("10/s");
  EXPECT_TRUE(check_origin(proto::TunnelProtocol::Http, origin));
  // The one change since the accepted check above, so the password is what causes the refusal.
  origin.options.access.basic_auth = {*parse_basic_auth("alice:s3cret")};
  const Status both = check_origin(proto::TunnelProtocol::Http, origin);
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().message(),
            "--basic-auth và --oidc-* không dùng cùng nhau trên một tunnel: hãy chọn một cách đăng nhập");
  EXPECT_EQ(both.error().message().find("s3cret"), std::string::npos);
}

}  // namespace
}  // namespace orvantis::config
