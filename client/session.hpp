#pragma once
// One Edge session: connect, hello, keep alive, forward streams, and reconnect
// with back-off until Ctrl+C or a fatal rejection.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/change_feed.hpp"
#include "platform/clock.hpp"
#include "platform/error.hpp"
#include "proto/control.hpp"

namespace boost::asio::ssl {
class context;
}
namespace orvantis::inspector {
class InspectorStore;
class SessionStats;
}  // namespace orvantis::inspector

namespace orvantis::client {

struct SessionOptions {
  std::string edge_addr;
  std::string token;
  std::vector<proto::TunnelRequest> requests;
  bool insecure_dev_tls = false;
  std::optional<std::string> inspector_url;
  std::shared_ptr<inspector::InspectorStore> recorder;
  std::shared_ptr<inspector::SessionStats> stats;  // figures for the inspector's API, when it runs
  Signal shutdown;
};

struct SessionOutcome {
  enum class Kind { ShutdownRequested, Reconnect, Fatal };
  Kind kind = Kind::Reconnect;
  std::optional<std::chrono::milliseconds> delay;  // Reconnect only
  std::optional<Error> error;                      // Fatal only

  static SessionOutcome shutdown() { return {Kind::ShutdownRequested, std::nullopt, std::nullopt}; }
  static SessionOutcome reconnect(std::optional<std::chrono::milliseconds> d = std::nullopt) {
    return {Kind::Reconnect, d, std::nullopt};
  }
  static SessionOutcome fatal(Error e) { return {Kind::Fatal, std::nullopt, std::move(e)}; }
};

// The heartbeat period for the Edge's interval: at least 5 s.
std::chrono::seconds heartbeat_period(std::uint16_t heartbeat_interval_secs);

// The operating system name sent in the hello.
const char* os_name();

// The error that ends the program before any connection when the ClientHello of
// these options would exceed one frame: it says how many tunnels fit.
std::optional<Error> hello_too_large(const SessionOptions& options);

boost::asio::awaitable<SessionOutcome> connect_once(const SessionOptions& options, boost::asio::ssl::context& tls);

// Connects, serves and reconnects until shutdown or a fatal error (a ClientHello
// too large for one frame is one, found before connecting).
// `clock` times the waits between attempts; tests pass a fake one.
boost::asio::awaitable<Status> run_session(SessionOptions options, platform::Clock clock);

}  // namespace orvantis::client
