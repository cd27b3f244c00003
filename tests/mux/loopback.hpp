#pragma once
// Loopback pieces shared by the Yamux tests and the Yamux benchmark (which does
// not link GoogleTest): a connected TCP pair and a throwaway TLS certificate.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <utility>

namespace orvantis::mux::test {

// Both ends on 127.0.0.1 with Nagle off. The accepted end runs on `server_io`
// when given (another loop, as a peer in another process would), else on ours.
// A pointer, not an executor: GCC 12 mishandles class-type temporaries that a
// co_await expression passes.
inline boost::asio::awaitable<std::pair<boost::asio::ip::tcp::socket, boost::asio::ip::tcp::socket>> socket_pair(
    boost::asio::io_context* server_io = nullptr) {
  namespace asio = boost::asio;
  using asio::ip::tcp;
  auto ex = co_await asio::this_coro::executor;
  const asio::any_io_executor server_ex = server_io ? server_io->get_executor() : ex;
  tcp::acceptor acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0});
  tcp::socket a(ex);
  co_await a.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
  tcp::socket b = co_await acceptor.async_accept(server_ex, asio::use_awaitable);
  a.set_option(tcp::no_delay(true));
  b.set_option(tcp::no_delay(true));
  co_return std::pair{std::move(a), std::move(b)};
}

// A self-signed P-256 certificate, valid for an hour either side of now, for
// the server side of `ctx`; clients in these programs do not verify it.
inline void use_throwaway_certificate(SSL_CTX* ctx) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(cert, X509_get_subject_name(cert));
  X509_sign(cert, key, EVP_sha256());
  SSL_CTX_use_certificate(ctx, cert);
  SSL_CTX_use_PrivateKey(ctx, key);
  X509_free(cert);
  EVP_PKEY_free(key);
}

}  // namespace orvantis::mux::test
