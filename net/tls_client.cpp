#include "net/tls_client.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "net/root_store.hpp"
#include "net/tls_stream.hpp"
#include "platform/no_throw.hpp"
#include "platform/text.hpp"

namespace orvantis::net {
namespace {

// AES-128-GCM first: as safe, and faster than AES-256 on the bulk path.
constexpr const char* kCipherSuites = "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
// The development verifier's advertised signature schemes, in order.
constexpr const char* kInsecureSigalgs =
    "ECDSA+SHA384:ECDSA+SHA256:ed25519:rsa_pss_rsae_sha512:rsa_pss_rsae_sha384:rsa_pss_rsae_sha256:"
    "RSA+SHA512:RSA+SHA384:RSA+SHA256";

}  // namespace

// Reads the oldest entry of the thread's OpenSSL error queue, usually the nearest to the cause,
// then empties the queue so that leftovers cannot be blamed for a later failure. With an empty
// queue the text stays "unknown error".
std::string openssl_error(std::string_view what) {
  const unsigned long code = ERR_get_error();
  char text[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  return std::string(what) + ": " + text;
}

std::string host_of_edge_addr(std::string_view edge_addr) {
  const std::string_view s = text::trim_space(edge_addr);
  if (!s.empty() && s.front() == '[') {
    // Brackets are handled before any split at a colon, because an IPv6 address has colons of its
    // own: "[::1]:443" gives "::1".
    if (const auto close = s.find(']'); close != std::string_view::npos) return std::string(s.substr(1, close - 1));
  }
  return std::string(text::split_at_last_colon(s).before);
}

bool is_ip_address(std::string_view text) {
  boost::system::error_code ec;
  // The error_code overload reports bad text without throwing. It only parses and never resolves a
  // name.
  boost::asio::ip::make_address(std::string(text), ec);
  return !ec;
}

bool is_dns_name(std::string_view text) {
  // One trailing dot, the DNS root, is allowed and not counted towards the 253 characters.
  if (!text.empty() && text.back() == '.') text.remove_suffix(1);
  if (text.empty() || text.size() > 253) return false;
  bool all_numeric_last = true;
  std::size_t start = 0;
  // The <= lets an empty last label be examined: "a.." loses one dot, and the label after the
  // other is empty and refused.
  while (start <= text.size()) {
    const auto dot = text.find('.', start);
    const auto label = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    // Reset for each label, so only the last one decides: "1.example" passes although its first
    // label is a number.
    all_numeric_last = true;
    for (char c : label) {
      const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
      if (!alnum && c != '-' && c != '_') return false;
      if (!(c >= '0' && c <= '9')) all_numeric_last = false;
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return !all_numeric_last;  // "10.0.0" is neither a name nor an address
}

std::string tls_server_name(std::string_view edge_addr) {
  std::string host = host_of_edge_addr(edge_addr);
  if (is_ip_address(host) || is_dns_name(host)) return host;
  return "localhost";
}

Result<std::shared_ptr<boost::asio::ssl::context>> build_tls_config(bool insecure_dev_tls) {
  auto ctx = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
  SSL_CTX* native = ctx->native_handle();
  // Setting both bounds to the same version leaves nothing older or newer to negotiate.
  if (SSL_CTX_set_min_proto_version(native, TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION) != 1)
    return Error(openssl_error("không thiết lập được TLS 1.3"));
  if (SSL_CTX_set_ciphersuites(native, kCipherSuites) != 1)
    return Error(openssl_error("không thiết lập được bộ mã hóa TLS"));
  if (insecure_dev_tls) {
    // On a client this lets the handshake go on whatever the certificate check says, so no roots
    // are loaded on this path.
    SSL_CTX_set_verify(native, SSL_VERIFY_NONE, nullptr);
    if (SSL_CTX_set1_sigalgs_list(native, kInsecureSigalgs) != 1)
      return Error(openssl_error("không thiết lập được thuật toán chữ ký"));
    return ctx;
  }
  // The store belongs to the context and is only borrowed here. If no roots can be installed the
  // build fails, so no verifying context is handed out without them.
  if (auto roots = install_trusted_roots(SSL_CTX_get_cert_store(native)); !roots) return roots.error();
  // This checks the chain only; the name is checked because prepare_tls_connection sets it on each
  // connection.
  SSL_CTX_set_verify(native, SSL_VERIFY_PEER, nullptr);
  return ctx;
}

Status prepare_tls_connection(void* ssl_handle, const std::string& server_name, bool insecure_dev_tls) {
  SSL* ssl = static_cast<SSL*>(ssl_handle);
  const bool ip = is_ip_address(server_name);
  // SNI carries DNS names only, so an address is left out. It is sent even when verification is
  // off, since a server may choose its certificate by it.
  if (!ip && SSL_set_tlsext_host_name(ssl, server_name.c_str()) != 1) return Error(openssl_error("không đặt được SNI"));
  if (insecure_dev_tls) return {};
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  // An address is compared with the certificate's IP entries and a name with its DNS entries, so
  // each needs its own setter.
  const int ok = ip ? X509_VERIFY_PARAM_set1_ip_asc(param, server_name.c_str())
                    : X509_VERIFY_PARAM_set1_host(param, server_name.c_str(), server_name.size());
  if (ok != 1) return Error(openssl_error("không đặt được tên máy chủ cần xác minh"));
  // A wildcard must fill a whole label: "*.example.com" can still match, "w*.example.com" cannot.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  return {};
}

Error tls_handshake_error(void* ssl_handle, const boost::system::error_code& ec, std::string_view peer) {
  std::string why = ec.message();
  const long verified = SSL_get_verify_result(static_cast<SSL*>(ssl_handle));
  if (verified != X509_V_OK) {
    why += ": ";
    why += X509_verify_cert_error_string(verified);
  }
  std::string what = "bắt tay TLS với ";
  what += peer;
  what += " thất bại";
  return Error(std::move(what), {std::move(why)});
}

boost::asio::awaitable<Result<std::unique_ptr<ByteStream>>> tls_connect(boost::asio::ip::tcp::socket socket,
                                                                        boost::asio::ssl::context& config,
                                                                        std::string edge_addr, bool insecure_dev_tls) {
  boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream(std::move(socket), config);
  const std::string name = tls_server_name(edge_addr);
  if (auto prepared = prepare_tls_connection(stream.native_handle(), name, insecure_dev_tls); !prepared)
    co_return prepared.error();
  auto [ec] = co_await stream.async_handshake(boost::asio::ssl::stream_base::client, platform::kNoThrow);
  if (ec) co_return tls_handshake_error(stream.native_handle(), ec, "Edge " + edge_addr);
  co_return make_byte_stream(std::move(stream));
}

}  // namespace orvantis::net
