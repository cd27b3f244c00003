#include "net/tls_probe.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>

#include <algorithm>
#include <array>
#include <ctime>

#include "net/tls_client.hpp"
#include "net/tls_stream.hpp"
#include "platform/no_throw.hpp"

namespace orvantis::net {
namespace {

// Takes the length from the ASN.1 string, since its data may contain zero bytes. The bytes are
// copied without any character set conversion.
std::string asn1_text(const ASN1_STRING* s) {
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                     static_cast<std::size_t>(ASN1_STRING_length(s)));
}

std::string ip_text(const ASN1_OCTET_STRING* ip) {
  const unsigned char* bytes = ASN1_STRING_get0_data(ip);
  const int length = ASN1_STRING_length(ip);
  if (length == 4) {
    std::array<unsigned char, 4> v4{};
    std::copy_n(bytes, 4, v4.begin());
    return boost::asio::ip::address_v4(v4).to_string();
  }
  if (length == 16) {
    std::array<unsigned char, 16> v6{};
    std::copy_n(bytes, 16, v6.begin());
    return boost::asio::ip::address_v6(v6).to_string();
  }
  return "?";
}

std::vector<std::string> subject_names(X509* cert) {
  std::vector<std::string> names;
  // Returns a decoded copy that has to be freed, or null when the extension is absent; the loop
  // and GENERAL_NAMES_free both accept null.
  auto* alt = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; alt != nullptr && i < sk_GENERAL_NAME_num(alt); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(alt, i);
    if (name->type == GEN_DNS) names.push_back(asn1_text(name->d.dNSName));
    if (name->type == GEN_IPADD) names.push_back(ip_text(name->d.iPAddress));
  }
  GENERAL_NAMES_free(alt);
  if (!names.empty()) return names;
  const X509_NAME* subject = X509_get_subject_name(cert);
  // The -1 starts the search at the first entry; a negative result means there is no common name,
  // and the list stays empty.
  const int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (index >= 0) names.push_back(asn1_text(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index))));
  return names;
}

std::string time_text(const ASN1_TIME* time) {
  std::tm tm{};
  if (ASN1_TIME_to_tm(time, &tm) != 1) return "?";
  std::array<char, 32> text{};
  const std::size_t n = std::strftime(text.data(), text.size(), "%Y-%m-%d %H:%M:%S UTC", &tm);
  return std::string(text.data(), n);
}

}  // namespace

TlsFacts tls_facts(void* ssl_handle) {
  SSL* ssl = static_cast<SSL*>(ssl_handle);
  TlsFacts facts;
  facts.version = SSL_get_version(ssl);
  if (X509* cert = SSL_get1_peer_certificate(ssl)) {
    facts.names = subject_names(cert);
    facts.not_after = time_text(X509_get0_notAfter(cert));
    X509_free(cert);
  }
  return facts;
}

boost::asio::awaitable<Result<ProbedTls>> tls_probe(boost::asio::ip::tcp::socket socket,
                                                    boost::asio::ssl::context& config, std::string edge_addr,
                                                    bool insecure_dev_tls) {
  boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream(std::move(socket), config);
  const std::string name = tls_server_name(edge_addr);
  if (auto prepared = prepare_tls_connection(stream.native_handle(), name, insecure_dev_tls); !prepared)
    co_return prepared.error();
  auto [ec] = co_await stream.async_handshake(boost::asio::ssl::stream_base::client, platform::kNoThrow);
  if (ec) co_return tls_handshake_error(stream.native_handle(), ec, "Edge " + edge_addr);
  TlsFacts facts = tls_facts(stream.native_handle());
  ProbedTls probed{std::move(facts), make_byte_stream(std::move(stream))};
  co_return probed;
}

}  // namespace orvantis::net
