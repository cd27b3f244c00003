#pragma once
// A throw-away CA and a server certificate for 127.0.0.1, made with OpenSSL.

#include <filesystem>

namespace orvantis::testing {

struct TestPki {
  std::filesystem::path ca_cert;
  std::filesystem::path server_cert;
  std::filesystem::path server_key;
};

// Writes the three PEM files into `dir`.
TestPki make_test_pki(const std::filesystem::path& dir);

// One PKI for the whole test process (made on first use); its CA is what
// SSL_CERT_FILE names for the tests.
const TestPki& shared_test_pki();

}  // namespace orvantis::testing
