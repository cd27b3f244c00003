#pragma once
// The local inspector's HTTP server on 127.0.0.1: the page and its API.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "inspector/session_stats.hpp"
#include "inspector/store.hpp"
#include "platform/change_feed.hpp"

namespace orvantis::inspector {

// Bounds on what local clients may hold; tests shorten the times.
struct ServerLimits {
  std::chrono::milliseconds head_timeout{10'000};   // a request, from its first byte to its end
  std::chrono::milliseconds idle_timeout{30'000};   // a connection with no request under way
  std::size_t max_connections = 64;                 // more are closed as soon as they are accepted
  std::chrono::milliseconds write_timeout{10'000};  // one answer, to its last byte
  std::size_t max_pipelined = 16;                   // answers in a row to requests that came in one go
};

// Handle to a running server; copies refer to the same server.
class InspectorServer {
 public:
  struct State;
  explicit InspectorServer(std::shared_ptr<State> state) : state_(std::move(state)) {}

  // The port actually listened on (the chosen one when 0 was asked for).
  std::uint16_t port() const;
  // "http://127.0.0.1:" + port, for the connection banner.
  std::string url() const;
  // Stops accepting and closes idle connections; a response being written is
  // finished first. The shutdown signal does the same.
  void stop();

 private:
  std::shared_ptr<State> state_;
};

// Listens on 127.0.0.1:`port` and serves `store` (and `stats`, the session's
// figures, when given) until `shutdown` is raised or stop() is called. When the port cannot be bound, prints the notice
// on standard error and returns nothing: the tunnels then run without inspector.
std::optional<InspectorServer> start_inspector(const boost::asio::any_io_executor& executor, std::uint16_t port,
                                               std::shared_ptr<InspectorStore> store, const Signal& shutdown,
                                               std::shared_ptr<SessionStats> stats = nullptr, ServerLimits limits = {});

// The same server with `/api/tunnels` and `/metrics` only (`--api-port`), for
// scripts and Prometheus where no inspector runs: no page, no records. Its own
// notice when the port cannot be bound.
std::optional<InspectorServer> start_api_server(const boost::asio::any_io_executor& executor, std::uint16_t port,
                                                const Signal& shutdown, std::shared_ptr<SessionStats> stats,
                                                ServerLimits limits = {});

}  // namespace orvantis::inspector
