#include "net/root_store.hpp"

#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <memory>
#include <string>

namespace orvantis::net {
namespace {

// Whether `store` finds a certificate with this subject, as a handshake looks
// up an issuer.
bool finds(X509_STORE* store, const std::string& country, const std::string& org, const std::string& name) {
  std::unique_ptr<X509_NAME, decltype(&X509_NAME_free)> subject(X509_NAME_new(), X509_NAME_free);
  for (const auto& [field, value] : {std::pair{"C", country}, std::pair{"O", org}, std::pair{"CN", name}})
    X509_NAME_add_entry_by_txt(subject.get(), field, MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1, 0);
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(), X509_STORE_CTX_free);
  X509_STORE_CTX_init(ctx.get(), store, nullptr, nullptr);
  std::unique_ptr<X509_OBJECT, decltype(&X509_OBJECT_free)> found(
      X509_STORE_CTX_get_obj_by_subject(ctx.get(), X509_LU_X509, subject.get()), X509_OBJECT_free);
  return found != nullptr;
}

// The built-in set is what a system without a usable store of its own (a
// Windows build of the TLS library has none) checks servers against.
TEST(TrustedRoots, AStoreFindsBuiltInRootsBySubject) {
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
  EXPECT_FALSE(finds(store.get(), "US", "Internet Security Research Group", "ISRG Root X1"));
  ASSERT_TRUE(install_trusted_roots(store.get()));
  EXPECT_TRUE(finds(store.get(), "US", "Internet Security Research Group", "ISRG Root X1"));
  EXPECT_FALSE(finds(store.get(), "US", "Nobody", "No Such Root"));
}

}  // namespace
}  // namespace orvantis::net
