#pragma once
// Sends a recorded request again, straight to the tunnel's local service.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "config/origin.hpp"
#include "inspector/detail.hpp"
#include "platform/change_feed.hpp"
#include "platform/error.hpp"

namespace orvantis::inspector {

struct ReplayRequest {
  std::string method;
  std::string target;
  std::vector<Header> headers;
  std::string body;
};

struct ReplayResult {
  ExchangeDetail detail;  // as sent and as answered
  std::uint64_t req_bytes = 0;
  std::uint64_t resp_bytes = 0;
  std::uint64_t duration_ms = 0;
};

// The request as it goes out: framing headers are replaced by a
// Content-Length and "Connection: close". An error names a method, target or
// header that cannot be sent.
Result<std::string> replay_bytes(const ReplayRequest& request);

// Where a replay goes: the tunnel's local target ("host:port" or "[v6]:port"),
// or its origin when that is not a plain "host:port" (TLS, a Unix socket, a
// PROXY header before the request, which then names `peer_ip`).
struct ReplayTarget {
  std::string local_target;
  std::optional<config::Origin> origin;
  std::string peer_ip;
};

// Connects to the target, sends `bytes` and reads the answer until it is
// complete, the service closes, `stop` is raised or 30 s have passed.
boost::asio::awaitable<Result<ReplayResult>> send_replay(ReplayTarget target, std::string bytes, Signal stop);

}  // namespace orvantis::inspector
