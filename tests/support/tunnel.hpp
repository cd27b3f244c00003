#pragma once
// A dev Edge and an `orvantis` client as child processes on loopback, for the
// end-to-end tests and the tunnel benchmark.

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "../config/temp_dir.hpp"
#include "net.hpp"
#include "process.hpp"

namespace orvantis::testing {

inline std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v ? v : fallback;
}

inline std::uint16_t port_of(const std::string& host_port) {
  return static_cast<std::uint16_t>(std::stoi(host_port.substr(host_port.rfind(':') + 1)));
}

// A dev Edge on an ephemeral port, with its certificate written for the client to trust.
class DevEdge {
 public:
  explicit DevEdge(const std::string& binary, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv{binary, "--listen", "127.0.0.1:0", "--cert-out", (dir / "edge.pem").string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    process = std::make_unique<Process>(argv);
    if (auto l = process->line_after("listening ")) port = port_of(*l);
    if (auto a = process->line_after("admin ")) admin_port = port_of(*a);
    process->wait_out("ready\n");
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port); }

  // One admin command; returns its reply line.
  std::string admin(const std::string& line) const {
    const int fd = connect_loopback(admin_port);
    const std::string text = line + "\n";
    send_all(fd, text.data(), text.size());
    std::string reply;
    char c;
    while (::recv(fd, &c, 1, 0) == 1 && c != '\n') reply += c;
    ::close(fd);
    return reply;
  }

  // Public port of a tunnel ("tunnel <id> <proto> public 127.0.0.1:P").
  std::uint16_t public_port(const std::string& tunnel_id) {
    auto rest = process->line_after("tunnel " + tunnel_id + " ");
    return rest ? port_of(*rest) : 0;
  }

  TempDir dir;
  std::unique_ptr<Process> process;
  std::uint16_t port = 0, admin_port = 0;
  std::filesystem::path cert = dir / "edge.pem";  // what clients trust
};

// `orvantis <args>` against `edge`, reached at `edge_addr` (the Edge itself,
// or something in front of it), with a home folder of its own and `env` added.
inline std::unique_ptr<Process> run_client_at(const std::string& binary, const DevEdge& edge,
                                              const std::string& edge_addr, const TempDir& home,
                                              std::vector<std::string> args, std::vector<std::string> env = {}) {
  std::vector<std::string> argv{binary, "--token", "dev-token", "--edge-addr", edge_addr};
  argv.insert(argv.end(), args.begin(), args.end());
  env.insert(env.end(), {"SSL_CERT_FILE=" + edge.cert.string(), "HOME=" + home.path().string(),
                         "XDG_CONFIG_HOME=" + home.path().string(), "ORVANTIS_NO_AUTO_UPDATE=1", "NO_COLOR=1"});
  return std::make_unique<Process>(argv, env);
}

inline std::unique_ptr<Process> run_client(const std::string& binary, const DevEdge& edge, const TempDir& home,
                                           std::vector<std::string> args, std::vector<std::string> env = {}) {
  return run_client_at(binary, edge, edge.addr(), home, std::move(args), std::move(env));
}

// A field of /proc/<pid>/status in KiB ("VmRSS", "VmHWM"); 0 when unreadable.
inline std::size_t proc_status_kib(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::strtoull(line.c_str() + field.size() + 1, nullptr, 10);
  }
  return 0;
}

}  // namespace orvantis::testing
