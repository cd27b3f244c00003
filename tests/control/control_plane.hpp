#pragma once
// Runs tools/control-plane/server.py on 127.0.0.1 with a script of canned
// responses and reads back the requests it received.

#include <nlohmann/json.hpp>

#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

#include "../config/temp_dir.hpp"

namespace orvantis::testing {

struct TestPki;

// One canned response: {"status": s, "json": j} and friends (see server.py).
nlohmann::json reply(int status, nlohmann::json body, int delay_ms = 0);
nlohmann::json raw_reply(int status, std::string body, int delay_ms = 0);

class ControlPlane {
 public:
  enum class Scheme { Https, Http };

  // "GET /api/v1/me" -> [reply, ...]
  using Routes = std::map<std::string, nlohmann::json>;

  // `pki`: the server's certificate; the shared test PKI (trusted) by default.
  explicit ControlPlane(Routes routes, Scheme scheme = Scheme::Https, const TestPki* pki = nullptr);
  ~ControlPlane();
  ControlPlane(const ControlPlane&) = delete;
  ControlPlane& operator=(const ControlPlane&) = delete;

  // "https://127.0.0.1:<port>"
  const std::string& url() const { return url_; }

  // Replaces every route from the next request on; sequences start again.
  void set_routes(const Routes& routes);

  // Every request so far: {"method", "path", "headers" (lower-case names), "body"}.
  std::vector<nlohmann::json> requests() const;
  std::vector<nlohmann::json> requests_to(const std::string& path) const;

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  std::string url_;
};

}  // namespace orvantis::testing
