/*
 * Builds a two-level certificate chain with OpenSSL and writes it out as PEM files. The
 * self-signed root is made first, because the server certificate takes its issuer name from the
 * root and is signed with the root's key. Keys and certificates are held by owning pointers, so
 * they are freed on return or when check throws; the files are what remains. The root's private
 * key is not written, so nothing can be signed with it later.
 */
#include "test_pki.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

#include "../config/temp_dir.hpp"

namespace orvantis::testing {
namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test PKI: ") + what);
}

Key new_key() {
  Key key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  check(key != nullptr, "key");
  return key;
}

void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context supplies both certificates, from which "hash" and "keyid" values are computed.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  // Adds a copy at the end (-1), so ext still has to be freed here.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A null issuer means self-signed: the subject doubles as issuer and key signs its own
// certificate.
Cert new_cert(const char* common_name, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key, long serial) {
  Cert cert(X509_new(), X509_free);
  // The field counts from zero, so 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  // Must come before the extensions, since the subject key identifier is a hash of this key.
  X509_set_pubkey(cert.get(), key);
  X509* signer = issuer ? issuer : cert.get();
  if (issuer == nullptr) {
    add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_ext(cert.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    add_ext(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    add_ext(cert.get(), signer, NID_authority_key_identifier, "keyid");
  }
  // Signing comes last because the signature covers everything set above.
  check(X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) > 0, "sign");
  return cert;
}

// Pass either cert or key and null for the other; cert wins if both are given.
void write_pem(const std::filesystem::path& path, X509* cert, EVP_PKEY* key) {
  std::FILE* f = std::fopen(path.string().c_str(), "wb");  // test paths are ASCII
  check(f != nullptr, "open");
  const bool ok =
      cert ? PEM_write_X509(f, cert) == 1 : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  // Closed before the check, so a failed write does not leak the handle.
  std::fclose(f);
  check(ok, "write");
}

}  // namespace

TestPki make_test_pki(const std::filesystem::path& dir) {
  Key ca_key = new_key();
  Cert ca = new_cert("Orvantis Test CA", ca_key.get(), nullptr, nullptr, 1);
  Key server_key = new_key();
  Cert server = new_cert("127.0.0.1", server_key.get(), ca.get(), ca_key.get(), 2);
  TestPki pki{dir / "ca.pem", dir / "server.pem", dir / "server-key.pem"};
  write_pem(pki.ca_cert, ca.get(), nullptr);
  write_pem(pki.server_cert, server.get(), nullptr);
  write_pem(pki.server_key, nullptr, server_key.get());
  return pki;
}

const TestPki& shared_test_pki() {
  // Static and declared first, so the directory object outlives the paths that point into it.
  static TempDir dir;
  static TestPki pki = make_test_pki(dir.path());
  return pki;
}

}  // namespace orvantis::testing
