#include "client/route_table.hpp"

namespace orvantis::client {

RouteTable::RouteTable(const std::vector<proto::AssignedEndpoint>& endpoints) {
  for (const auto& e : endpoints) {
    auto entry = std::make_shared<Entry>();
    entry->endpoint = e;
    entries_[e.tunnel_id] = std::move(entry);
  }
}

std::optional<proto::AssignedEndpoint> RouteTable::get(const std::string& tunnel_id) const {
  std::shared_ptr<Entry> entry;
  {
    std::shared_lock lock(mutex_);
    auto it = entries_.find(tunnel_id);
    if (it == entries_.end()) return std::nullopt;
    entry = it->second;
  }
  std::lock_guard lock(entry->mutex);
  return entry->endpoint;
}

bool RouteTable::apply_policy(const std::string& tunnel_id, std::uint64_t speed_limit_bps,
                              const std::optional<std::string>& auth_mode) {
  std::shared_ptr<Entry> entry;
  {
    std::shared_lock lock(mutex_);
    auto it = entries_.find(tunnel_id);
    if (it == entries_.end()) return false;
    entry = it->second;
  }
  std::lock_guard lock(entry->mutex);
  entry->endpoint.speed_limit_bps = speed_limit_bps;
  if (auth_mode) entry->endpoint.auth_mode = *auth_mode;
  return true;
}

}  // namespace orvantis::client
