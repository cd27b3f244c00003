/*
 * Checks how an edge address is split into host and TLS server name, and that TLS contexts build
 * both with and without the insecure flag.
 */
#include <gtest/gtest.h>

#include <boost/asio/ssl/context.hpp>

#include "client/tls.hpp"
#include "platform/trust.hpp"

namespace orvantis::client {
namespace {

TEST(EdgeAddress, HostAndServerName) {
  struct Case {
    const char* addr;
    const char* host;
    const char* server_name;
  } cases[] = {
      {"  edge-hn.orvantis.vn:4443 ", "edge-hn.orvantis.vn", "edge-hn.orvantis.vn"},
      {"[2001:db8::1]:4443", "2001:db8::1", "2001:db8::1"},
      {"10.0.0.5:4443", "10.0.0.5", "10.0.0.5"},
      {"bare-name", "bare-name", "bare-name"},
      {"[::1", "[:", "localhost"},
      {"bad host!:1", "bad host!", "localhost"},
      {":4443", "", "localhost"},
  };
  // The host is what precedes the last colon, less any brackets around it, so the unclosed "[::1"
  // gives "[:". A host that cannot serve as a server name is replaced by "localhost".
  for (const auto& c : cases) {
    EXPECT_EQ(host_of_edge_addr(c.addr), c.host) << c.addr;
    EXPECT_EQ(tls_server_name(c.addr), c.server_name) << c.addr;
  }
}

TEST(TlsConfig, BuildsWithTheBuiltInRoots) {
  EXPECT_GT(platform::builtin_root_pem().size(), 100000u);
  auto secure = build_tls_config(false);
  ASSERT_TRUE(secure.ok()) << secure.error().message();
  auto insecure = build_tls_config(true);
  ASSERT_TRUE(insecure.ok());
  // Both contexts must list the same suite first, so the insecure flag leaves the head of the
  // cipher order alone.
  for (auto* ctx : {secure->get(), insecure->get()}) {
    const auto* suites = SSL_CTX_get_ciphers(ctx->native_handle());
    ASSERT_NE(suites, nullptr);
    EXPECT_STREQ(SSL_CIPHER_get_name(sk_SSL_CIPHER_value(suites, 0)), "TLS_AES_128_GCM_SHA256");
  }
}

}  // namespace
}  // namespace orvantis::client
