#pragma once
// The two clients a tunnel benchmark compares behind one dev Edge: ours and
// the Go peer's minimal `tunnel` client, or, with ORVANTIS_BENCH_VS, another
// build of ours in the reference's place.

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "bench/support.hpp"

namespace orvantis::bench {

struct Contender {
  std::string name;
  std::string client;  // an orvantis program, or empty for the Go reference
};
inline const std::array<Contender, 2> kContenders = [] {
  const char* other = std::getenv("ORVANTIS_BENCH_VS");
  if (other && *other) return std::array<Contender, 2>{{{"orvantis", ORVANTIS_PATH}, {"other", other}}};
  return std::array<Contender, 2>{{{"orvantis", ORVANTIS_PATH}, {"reference", ""}}};
}();

// A running client and the public port of its one tunnel.
struct Tunnel {
  std::unique_ptr<Process> process;
  std::uint16_t public_port = 0;
  pid_t pid() const { return process->pid(); }
};

// The port of the first "scheme://host:port" in `text` from `from` on.
inline std::uint16_t port_of_url(const std::string& text, std::size_t from) {
  const auto scheme = text.find("://", from);
  if (scheme == std::string::npos) return 0;
  const auto end = text.find_first_of(" \n", scheme);
  return port_of(text.substr(scheme + 3, end - scheme - 3));
}

// A TCP tunnel to the service; `via` is where the client dials the Edge (the
// Edge itself when empty).
inline Tunnel start_tunnel(const Contender& who, const DevEdge& edge, const TempDir& home, std::uint16_t service_port,
                           const std::string& via = {}) {
  Tunnel t;
  const std::string edge_addr = via.empty() ? edge.addr() : via;
  if (!who.client.empty()) {
    t.process = run_client_at(who.client, edge, edge_addr, home, {"tcp", std::to_string(service_port)});
    if (t.process->wait_out("Nhấn Ctrl+C")) {
      const std::string out = t.process->out();
      t.public_port = port_of_url(out, out.rfind("[TCP] "));
    }
  } else {
    const std::string target = "127.0.0.1:" + std::to_string(service_port);
    t.process = std::make_unique<Process>(
        std::vector<std::string>{YAMUX_PEER, "tunnel", edge_addr, "dev-token", "tcp", target});
    if (auto line = t.process->line_after("endpoint ")) t.public_port = port_of_url(*line, 0);
  }
  if (t.public_port == 0) {
    std::fprintf(stderr, "%s did not connect:\n%s%s", who.name.c_str(), t.process->out().c_str(),
                 t.process->err().c_str());
    std::exit(1);
  }
  return t;
}

}  // namespace orvantis::bench
