#pragma once
// What a tunnel command asks of the Edge session.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/origin.hpp"
#include "platform/change_feed.hpp"
#include "platform/network_watch.hpp"
#include "proto/control.hpp"

namespace orvantis::inspector {
class InspectorStore;
class SessionStats;
}  // namespace orvantis::inspector

namespace orvantis::client {

class SignIn;
using SignIns = std::map<std::string, std::shared_ptr<SignIn>>;  // by local target

// How to reach the Edge: the handshake's part of the options.
struct EdgeTarget {
  std::string edge_addr;
  bool insecure_dev_tls = false;
};

// The tunnels a session asks for, and how their local services are reached.
struct TunnelSet {
  std::vector<proto::TunnelRequest> requests;
  std::map<std::string, config::Origin> origins;
  bool operator==(const TunnelSet&) const = default;
};

// `up`'s project file as last read: a reload replaces the value.
using TunnelUpdates = ChangeFeed<std::shared_ptr<const TunnelSet>>;

struct SessionOptions {
  EdgeTarget edge;
  std::string token;
  std::vector<proto::TunnelRequest> requests;
  // Origins other than a plain "host:port" with no options, by
  // config::origin_key of the request's protocol and `local_target` (which
  // the Edge echoes back in each endpoint).
  std::map<std::string, config::Origin> origins;
  SignIns sign_ins;  // the tunnels with a sign-in in front, by local target
  std::optional<std::string> inspector_url;
  std::shared_ptr<inspector::InspectorStore> recorder;
  std::shared_ptr<inspector::SessionStats> stats;  // figures for the inspector's API, when it runs
  Signal shutdown;
  // After shutdown, streams in flight get this long to finish; `hurry` (a
  // second interrupt) ends the wait at once.
  std::chrono::milliseconds drain_timeout{10'000};
  Signal hurry;
  // When set, a change of the tunnels' origins applies to new streams of the
  // connection, and a change of the requests moves to a new connection.
  std::shared_ptr<TunnelUpdates> updates;
  std::uint64_t updates_seen = 0;  // the version `requests` and `origins` come from
  // Signs of a new network: the connection pings the Edge at once.
  std::shared_ptr<platform::NetworkChanges> network;
};

}  // namespace orvantis::client
