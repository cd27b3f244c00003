#pragma once
// tunnel_id -> endpoint for one Edge connection. Stream tasks read copies;
// policy updates change entries in place under each entry's own lock.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "client/access.hpp"
#include "client/session_options.hpp"
#include "client/udp_limits.hpp"
#include "config/origin.hpp"
#include "proto/control.hpp"

namespace orvantis::client {

class RouteTable {
 public:
  // Later endpoints with the same tunnel_id replace earlier ones. `origins`
  // names, by config::origin_key, the origins that are not a plain "host:port".
  explicit RouteTable(const std::vector<proto::AssignedEndpoint>& endpoints,
                      const std::map<std::string, config::Origin>& origins = {}, const SignIns& sign_ins = {});

  std::optional<proto::AssignedEndpoint> get(const std::string& tunnel_id) const;
  // The tunnel's origin when it is not a plain "host:port" without options.
  std::shared_ptr<const config::Origin> origin(const std::string& tunnel_id) const;
  // A reload's origins, by config::origin_key, for the streams that start from now on.
  void replace_origins(const std::map<std::string, config::Origin>& origins);
  // The tunnel's gate when it has access rules; its streams share it.
  std::shared_ptr<AccessGate> gate(const std::string& tunnel_id) const;
  // The tunnel's sign-in, when it has one; its streams share it.
  std::shared_ptr<SignIn> sign_in(const std::string& tunnel_id) const;
  // Returns false when the tunnel is unknown (nothing changes then).
  bool apply_policy(const std::string& tunnel_id, std::uint64_t speed_limit_bps,
                    const std::optional<std::string>& auth_mode);
  // The connection's bounds on UDP relays; peer tasks hold it while they live.
  const std::shared_ptr<UdpLimits>& udp_limits() const { return udp_limits_; }

 private:
  struct Entry {
    mutable std::mutex mutex;
    proto::AssignedEndpoint endpoint;
    std::shared_ptr<const config::Origin> origin;  // a stream keeps the one it started with
    std::shared_ptr<AccessGate> gate;              // from the origin's access rules
    std::shared_ptr<SignIn> sign_in;               // fixed for the connection
  };
  std::shared_ptr<Entry> find(const std::string& tunnel_id) const;
  // The origin and its gate, under the entry's lock.
  static void set_origin(Entry& entry, const config::Origin* origin);
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<Entry>> entries_;
  std::shared_ptr<UdpLimits> udp_limits_ = std::make_shared<UdpLimits>();
};

}  // namespace orvantis::client
