#pragma once
// Real proxies from Debian as child processes on loopback: tinyproxy (HTTP
// CONNECT, optional Basic auth, a log of every CONNECT) and microsocks (SOCKS5,
// optional user/password).

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../config/temp_dir.hpp"
#include "eventually.hpp"
#include "net.hpp"
#include "process.hpp"

namespace orvantis::testing {

inline bool have_program(const char* path) { return ::access(path, X_OK) == 0; }

// A port that was free a moment ago, for a program that wants a fixed one.
inline std::uint16_t free_loopback_port() {
  const int fd = listen_loopback(1);
  const std::uint16_t port = bound_port(fd);
  ::close(fd);
  return port;
}

inline bool accepts(std::uint16_t port) {
  const int fd = connect_loopback(port);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

struct TinyProxyOptions {
  std::optional<std::pair<std::string, std::string>> basic_auth;  // user, password
  std::vector<std::uint16_t> connect_ports;                       // empty: CONNECT to any port
};

class TinyProxy {
 public:
  explicit TinyProxy(const TinyProxyOptions& options = {}) {
    std::string conf = "Port " + std::to_string(port) + "\nListen 127.0.0.1\nAllow 127.0.0.1\nTimeout 60\n";
    conf += "LogFile \"" + log_path.string() + "\"\nLogLevel Connect\n";
    if (options.basic_auth) conf += "BasicAuth " + options.basic_auth->first + " " + options.basic_auth->second + "\n";
    for (auto p : options.connect_ports) conf += "ConnectPort " + std::to_string(p) + "\n";
    process = std::make_unique<Process>(
        std::vector<std::string>{"/usr/bin/tinyproxy", "-d", "-c", dir.write("tinyproxy.conf", conf).string()});
    ready = eventually([this] { return accepts(port); });
  }
  std::string url(const std::string& credentials = {}) const {
    return "http://" + (credentials.empty() ? "" : credentials + "@") + "127.0.0.1:" + std::to_string(port);
  }
  std::string log() const { return TempDir::read(log_path); }
  // tinyproxy's own line for a CONNECT it received.
  bool saw_connect_to(std::uint16_t target_port) const {
    return log().find("CONNECT 127.0.0.1:" + std::to_string(target_port) + " HTTP/1.1") != std::string::npos;
  }

  TempDir dir;
  std::filesystem::path log_path = dir / "tinyproxy.log";
  std::uint16_t port = free_loopback_port();
  std::unique_ptr<Process> process;
  bool ready = false;
};

class MicroSocks {
 public:
  explicit MicroSocks(std::optional<std::pair<std::string, std::string>> auth = std::nullopt) {
    std::vector<std::string> argv{"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(port)};
    if (auth) argv.insert(argv.end(), {"-u", auth->first, "-P", auth->second});
    process = std::make_unique<Process>(argv);
    ready = eventually([this] { return accepts(port); });
  }
  std::uint16_t port = free_loopback_port();
  std::unique_ptr<Process> process;
  bool ready = false;
};

// A TLS front (stunnel4) for a plain proxy: an https:// proxy.
class TlsFront {
 public:
  TlsFront(std::uint16_t backend, const std::filesystem::path& cert, const std::filesystem::path& key) {
    const std::string conf = "foreground = yes\npid =\n[proxy]\naccept = 127.0.0.1:" + std::to_string(port) +
                             "\nconnect = 127.0.0.1:" + std::to_string(backend) + "\ncert = " + cert.string() +
                             "\nkey = " + key.string() + "\n";
    process = std::make_unique<Process>(
        std::vector<std::string>{"/usr/bin/stunnel4", dir.write("stunnel.conf", conf).string()});
    ready = eventually([this] { return accepts(port); });
  }
  TempDir dir;
  std::uint16_t port = free_loopback_port();
  std::unique_ptr<Process> process;
  bool ready = false;
};

// The standard proxy variables, cleared: a test sets its own. (An empty
// ORVANTIS_PROXY would be an empty --proxy, refused.)
inline std::vector<std::string> without_proxy_variables(std::vector<std::string> env = {}) {
  std::vector<std::string> cleared;
  for (const char* name :
       {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "http_proxy", "HTTP_PROXY", "no_proxy", "NO_PROXY"}) {
    bool set_by_test = false;
    for (const auto& e : env) set_by_test = set_by_test || e.rfind(std::string(name) + "=", 0) == 0;
    if (!set_by_test) cleared.push_back(std::string(name) + "=");
  }
  env.insert(env.end(), cleared.begin(), cleared.end());
  return env;
}

}  // namespace orvantis::testing
