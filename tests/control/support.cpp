#include "support.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "test_pki.hpp"

namespace orvantis::testing {
namespace {

// Before any test (and any worker thread): the environment the HTTP client reads.
class ControlEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    ::setenv("SSL_CERT_FILE", shared_test_pki().ca_cert.c_str(), 1);
    for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"})
      ::unsetenv(name);
  }
};

[[maybe_unused]] auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new ControlEnvironment);

}  // namespace

std::string test_ca_file() { return shared_test_pki().ca_cert.string(); }

}  // namespace orvantis::testing
