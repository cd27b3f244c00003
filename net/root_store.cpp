#include "net/root_store.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "net/trust.hpp"

namespace orvantis::net {
namespace {

using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

Cert parse_pem(std::string_view block) {
  BIO* bio = BIO_new_mem_buf(block.data(), static_cast<int>(block.size()));
  if (bio == nullptr) return {nullptr, X509_free};
  Cert cert(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr), X509_free);
  BIO_free(bio);
  return cert;
}

// Every certificate of the set as its PEM block and subject hash; only one is
// parsed at a time, here and on lookup.
struct RootIndex {
  struct Entry {
    std::string_view pem;
    unsigned long subject_hash;
  };
  std::string pem;  // the whole set; the entries point into it
  std::vector<Entry> entries;

  explicit RootIndex(std::string all) : pem(std::move(all)) {
    static constexpr std::string_view begin = "-----BEGIN CERTIFICATE-----";
    static constexpr std::string_view end = "-----END CERTIFICATE-----";
    const std::string_view text = pem;
    for (std::size_t at = text.find(begin); at != std::string_view::npos; at = text.find(begin, at)) {
      const std::size_t stop = text.find(end, at);
      if (stop == std::string_view::npos) break;
      const std::string_view block = text.substr(at, stop + end.size() - at);
      at = stop + end.size();
      if (Cert cert = parse_pem(block))
        entries.push_back({block, X509_NAME_hash_ex(X509_get_subject_name(cert.get()), nullptr, nullptr, nullptr)});
    }
    ERR_clear_error();
  }
};

// Adds every root with the asked subject to the store (later handshakes find
// them there) and answers with the store's copy. The caller takes a reference
// of its own and never frees `ret`, so the answer is lent, as OpenSSL's own
// lookups do.
int get_by_subject(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name, X509_OBJECT* ret) {
  if (type != X509_LU_X509 || name == nullptr) return 0;
  const auto* index = static_cast<const RootIndex*>(X509_LOOKUP_get_method_data(lookup));
  X509_STORE* store = X509_LOOKUP_get_store(lookup);
  const unsigned long hash = X509_NAME_hash_ex(name, nullptr, nullptr, nullptr);
  bool added = false;
  for (const auto& entry : index->entries) {
    if (entry.subject_hash != hash) continue;
    Cert cert = parse_pem(entry.pem);
    if (!cert || X509_NAME_cmp(X509_get_subject_name(cert.get()), name) != 0) continue;
    added = X509_STORE_add_cert(store, cert.get()) == 1 || added;  // a copy already there is kept
  }
  ERR_clear_error();
  if (!added || X509_STORE_lock(store) != 1) return 0;
  X509_OBJECT* held = X509_OBJECT_retrieve_by_subject(X509_STORE_get0_objects(store), X509_LU_X509, name);
  X509* root = held != nullptr ? X509_OBJECT_get0_X509(held) : nullptr;
  const int found = root != nullptr ? X509_OBJECT_set1_X509(ret, root) : 0;
  X509_STORE_unlock(store);
  if (found == 1) X509_free(root);  // drops the reference set1 took: the store keeps its own
  return found;
}

void free_index(X509_LOOKUP* lookup) { delete static_cast<RootIndex*>(X509_LOOKUP_get_method_data(lookup)); }

const X509_LOOKUP_METHOD* lookup_method() {
  // Shared by every store for the life of the process.
  static X509_LOOKUP_METHOD* method = [] {
    X509_LOOKUP_METHOD* m = X509_LOOKUP_meth_new("orvantis trusted roots");
    if (m != nullptr) {
      X509_LOOKUP_meth_set_get_by_subject(m, get_by_subject);
      X509_LOOKUP_meth_set_free(m, free_index);
    }
    return m;
  }();
  return method;
}

}  // namespace

Status install_trusted_roots(X509_STORE* store) { return install_roots(store, trusted_roots_pem()); }

Status install_roots(X509_STORE* store, std::string pem) {
  auto index = std::make_unique<RootIndex>(std::move(pem));
  if (index->entries.empty()) return Error("kho chứng chỉ gốc trống");
  const X509_LOOKUP_METHOD* method = lookup_method();
  X509_LOOKUP* lookup = method ? X509_STORE_add_lookup(store, const_cast<X509_LOOKUP_METHOD*>(method)) : nullptr;
  if (lookup == nullptr || X509_LOOKUP_set_method_data(lookup, index.get()) != 1) {
    ERR_clear_error();
    return Error("không đọc được kho chứng chỉ gốc");
  }
  static_cast<void>(index.release());  // the lookup owns it now
  return {};
}

}  // namespace orvantis::net
