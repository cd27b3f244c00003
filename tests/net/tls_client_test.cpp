/*
 * Checks how an edge address is split into a host and a TLS server name, and which servers a
 * context from build_tls_config accepts. The trust tests set SSL_CERT_FILE through CertFileEnv,
 * build a context under it, then hand that context to client_accepts, which runs a real handshake
 * on loopback with a server thread. The order matters: the variable has to be set before the
 * context is built and stay set through its handshakes.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "../config/temp_dir.hpp"
#include "../control/test_pki.hpp"
#include "net/tls_client.hpp"
#include "net/trust.hpp"

namespace orvantis::net {
namespace {

// The port is cut at the last colon, so the unclosed "[::1" gives the host "[:". A host that is
// empty or cannot be a server name, such as "bad host!", yields "localhost" as the server name
// while the host itself is kept as written.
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
  for (const auto& c : cases) {
    EXPECT_EQ(host_of_edge_addr(c.addr), c.host) << c.addr;
    EXPECT_EQ(tls_server_name(c.addr), c.server_name) << c.addr;
  }
}

TEST(TlsConfig, BuildsWithTheBuiltInRoots) {
  // The floor of 100000 bytes catches a bundle that was embedded empty or cut short.
  EXPECT_GT(net::builtin_root_pem().size(), 100000u);
  auto secure = build_tls_config(false);
  ASSERT_TRUE(secure.ok()) << secure.error().message();
  auto insecure = build_tls_config(true);
  ASSERT_TRUE(insecure.ok());
  // Both modes must put the same suite first; the rest of the list is left unchecked. The list
  // belongs to the context, so it is not freed here.
  for (auto* ctx : {secure->get(), insecure->get()}) {
    const auto* suites = SSL_CTX_get_ciphers(ctx->native_handle());
    ASSERT_NE(suites, nullptr);
    EXPECT_STREQ(SSL_CIPHER_get_name(sk_SSL_CIPHER_value(suites, 0)), "TLS_AES_128_GCM_SHA256");
  }
}

// Sets SSL_CERT_FILE for the scope (unset when `path` is empty).
class CertFileEnv {
 public:
  explicit CertFileEnv(const std::filesystem::path& path) {
    // The value is copied into a string because the pointer from getenv may not survive the setenv
    // below.
    if (const char* old = std::getenv("SSL_CERT_FILE")) saved_ = old;
    if (path.empty()) ::unsetenv("SSL_CERT_FILE");
    else ::setenv("SSL_CERT_FILE", path.string().c_str(), 1);
  }
  ~CertFileEnv() {
    if (saved_) ::setenv("SSL_CERT_FILE", saved_->c_str(), 1);
    else ::unsetenv("SSL_CERT_FILE");
  }

 private:
  // Empty means the variable was not set before, which the destructor restores by unsetting it
  // rather than by writing an empty value.
  std::optional<std::string> saved_;
};

// One TLS 1.3 handshake over loopback against a server holding `pki`'s
// certificate for 127.0.0.1; true when our client accepted it.
bool client_accepts(boost::asio::ssl::context& client_ctx, const testing::TestPki& pki) {
  namespace asio = boost::asio;
  using asio::ip::tcp;
  asio::io_context io;
  // Port 0 lets the system pick a free one. The acceptor listens from here on, so the client can
  // connect before the server thread reaches accept().
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ssl::context server_ctx(asio::ssl::context::tls_server);
  server_ctx.use_certificate_chain_file(pki.server_cert.string());
  server_ctx.use_private_key_file(pki.server_key.string(), asio::ssl::context::pem);
  std::thread server([&] {
    asio::ssl::stream<tcp::socket> s(acceptor.accept(), server_ctx);
    boost::system::error_code ignored;
    // A client that refuses the certificate makes this side fail too, so the error is dropped and
    // the verdict comes from the client.
    s.handshake(asio::ssl::stream_base::server, ignored);
  });
  asio::ssl::stream<tcp::socket> client(io, client_ctx);
  client.next_layer().connect(acceptor.local_endpoint());
  // EXPECT rather than ASSERT: an early return here would destroy a thread that is still joinable
  // and end the whole program.
  EXPECT_TRUE(prepare_tls_connection(client.native_handle(), "127.0.0.1", false).ok());
  boost::system::error_code ec;
  client.handshake(asio::ssl::stream_base::client, ec);
  // Closing before the join ends a server handshake that is still waiting for bytes; otherwise
  // join() could block.
  client.next_layer().close();
  server.join();
  return !ec;
}

// Roots are looked up when a handshake needs them: the built-in set alone does
// not vouch for a test CA, SSL_CERT_FILE adds it, and a context keeps working
// for later handshakes once the root is in its store.
TEST(TlsConfig, VerifiesAgainstTheTrustedRootsOnDemand) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir.path() / "a");
  std::filesystem::create_directories(dir.path() / "b");
  const auto pki = testing::make_test_pki(dir.path() / "a");
  const auto other = testing::make_test_pki(dir.path() / "b");
  struct Case {
    const char* name;
    std::filesystem::path cert_file;
    bool accepted;
  } cases[] = {
      {"built-in roots only", {}, false},
      {"the server's CA in SSL_CERT_FILE", pki.ca_cert, true},
      {"another CA in SSL_CERT_FILE", other.ca_cert, false},
  };
  for (const auto& c : cases) {
    CertFileEnv env(c.cert_file);
    auto ctx = build_tls_config(false);
    ASSERT_TRUE(ctx.ok()) << c.name;
    EXPECT_EQ(client_accepts(**ctx, pki), c.accepted) << c.name;
    EXPECT_EQ(client_accepts(**ctx, pki), c.accepted) << c.name << ", second handshake";
  }
}

TEST(TlsConfig, AFileWithoutCertificatesStillLeavesTheBuiltInRoots) {
  testing::TempDir dir;
  const auto junk = dir.path() / "junk.pem";
  // The stream is a temporary, so the file is flushed and closed by the end of this statement,
  // before the context is built.
  std::ofstream(junk) << "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n";
  CertFileEnv env(junk);
  EXPECT_TRUE(build_tls_config(false).ok());
}

}  // namespace
}  // namespace orvantis::net
