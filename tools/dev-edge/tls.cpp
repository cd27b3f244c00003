/*
 * Builds the server's TLS context from a certificate and key in PEM form, either read from files
 * or generated in memory. Both ways fill the same PemPair, so loading and the optional export of
 * the certificate are shared. OpenSSL objects are held by unique_ptrs, and their failures become
 * Error texts through openssl_error.
 */
#include "tools/dev-edge/tls.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <sstream>

namespace orvantis::dev_edge {
namespace {

namespace ssl = boost::asio::ssl;

// The free function is part of the type, so these pointers store no deleter and stay as small as a
// raw pointer.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

// Reports the oldest error in OpenSSL's queue and clears the rest, which would otherwise turn up
// in the message of a later, unrelated failure.
Error openssl_error(const std::string& what) {
  char buf[256] = "unknown error";
  if (auto code = ERR_get_error()) ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return Error(what + ": " + buf);
}

bool add_extension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate stands as both issuer and subject, because it signs itself.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  // X509_add_ext stores a copy, so ext is freed here whether or not it was added.
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// No basicConstraints: the certificate is only ever its own trust anchor.
bool fill_certificate(X509* cert, EVP_PKEY* key) {
  // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), static_cast<long>(std::time(nullptr)));
  // Starts an hour in the past, so a client whose clock runs a little behind still accepts it. It
  // ends 30 days from now.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 30L * 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  // Signing comes last because the signature covers everything set above; a field changed
  // afterwards would make it invalid. The names cover localhost and both loopback addresses, since
  // clients match the alternative names rather than the CN.
  return add_extension(cert, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1") &&
         add_extension(cert, NID_key_usage, "critical,digitalSignature") &&
         add_extension(cert, NID_ext_key_usage, "serverAuth") && X509_sign(cert, key, EVP_sha256()) > 0;
}

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // data points into the BIO's own memory, so the text is copied before the BIO is freed.
  return std::string(data, static_cast<std::size_t>(n));
}

Result<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error("cannot read " + path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

Result<PemPair> generate_self_signed() {
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return openssl_error("key generation failed");
  CertPtr cert(X509_new());
  if (!cert || !fill_certificate(cert.get(), key.get())) return openssl_error("certificate generation failed");
  BioPtr cert_bio(BIO_new(BIO_s_mem()));
  BioPtr key_bio(BIO_new(BIO_s_mem()));
  // The null cipher writes the key unencrypted, so it can be loaded again without a password.
  if (!PEM_write_bio_X509(cert_bio.get(), cert.get()) ||
      !PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr)) {
    return openssl_error("PEM encoding failed");
  }
  return PemPair{bio_text(cert_bio.get()), bio_text(key_bio.get())};
}

Result<std::unique_ptr<ssl::context>> make_server_context(const std::string& cert_file, const std::string& key_file,
                                                          const std::string& cert_out) {
  PemPair pem;
  if (cert_file.empty()) {
    auto generated = generate_self_signed();
    if (!generated) return generated.error();
    pem = std::move(*generated);
  } else {
    auto cert = read_file(cert_file);
    auto key = read_file(key_file);
    if (!cert) return cert.error();
    if (!key) return key.error();
    pem = PemPair{std::move(*cert), std::move(*key)};
  }
  auto ctx = std::make_unique<ssl::context>(ssl::context::tls_server);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_3_VERSION);
  boost::system::error_code ec;
  ctx->use_certificate_chain(boost::asio::buffer(pem.cert), ec);
  if (ec) return Error("bad certificate: " + ec.message());
  // Set after the certificate, so OpenSSL can compare the key with it.
  ctx->use_private_key(boost::asio::buffer(pem.key), ssl::context::pem, ec);
  if (ec) return Error("bad private key: " + ec.message());
  // Written only once certificate and key have loaded, so a bad pair leaves an existing file
  // untouched. The key is not written.
  if (!cert_out.empty()) {
    std::ofstream out(cert_out, std::ios::binary | std::ios::trunc);
    out << pem.cert;
    // One test covers all failures: a stream that could not be opened or written is still in a
    // failed state after flush.
    if (!out.flush()) return Error("cannot write " + cert_out);
  }
  return ctx;
}

}  // namespace orvantis::dev_edge
