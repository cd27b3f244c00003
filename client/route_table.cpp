#include "client/route_table.hpp"

namespace orvantis::client {

void RouteTable::set_origin(Entry& entry, const config::Origin* origin) {
  entry.origin = origin ? std::make_shared<const config::Origin>(*origin) : nullptr;
  const config::AccessRules rules = origin ? origin->options.access : config::AccessRules{};
  if (entry.gate && entry.gate->rules() == rules) return;  // the same rules keep their counts and buckets
  entry.gate = rules.empty() ? nullptr : std::make_shared<AccessGate>(rules, platform::process_clock());
}

RouteTable::RouteTable(const std::vector<proto::AssignedEndpoint>& endpoints,
                       const std::map<std::string, config::Origin>& origins, const SignIns& sign_ins) {
  for (const auto& e : endpoints) {
    auto entry = std::make_shared<Entry>();
    entry->endpoint = e;
    const auto it = origins.find(config::origin_key(e.protocol, e.local_target));
    set_origin(*entry, it == origins.end() ? nullptr : &it->second);
    if (auto found = sign_ins.find(e.local_target); found != sign_ins.end()) entry->sign_in = found->second;
    entries_[e.tunnel_id] = std::move(entry);
  }
}

// The shared pointer keeps the entry valid after the table's lock is released.
std::shared_ptr<RouteTable::Entry> RouteTable::find(const std::string& tunnel_id) const {
  std::shared_lock lock(mutex_);
  auto it = entries_.find(tunnel_id);
  return it == entries_.end() ? nullptr : it->second;
}

std::optional<proto::AssignedEndpoint> RouteTable::get(const std::string& tunnel_id) const {
  auto entry = find(tunnel_id);
  if (!entry) return std::nullopt;
  std::lock_guard lock(entry->mutex);
  return entry->endpoint;
}

std::shared_ptr<const config::Origin> RouteTable::origin(const std::string& tunnel_id) const {
  auto entry = find(tunnel_id);
  if (!entry) return nullptr;
  std::lock_guard lock(entry->mutex);
  return entry->origin;
}

void RouteTable::replace_origins(const std::map<std::string, config::Origin>& origins) {
  std::shared_lock lock(mutex_);
  for (auto& [id, entry] : entries_) {
    std::lock_guard entry_lock(entry->mutex);
    const auto it = origins.find(config::origin_key(entry->endpoint.protocol, entry->endpoint.local_target));
    set_origin(*entry, it == origins.end() ? nullptr : &it->second);
  }
}

std::shared_ptr<AccessGate> RouteTable::gate(const std::string& tunnel_id) const {
  auto entry = find(tunnel_id);
  if (!entry) return nullptr;
  std::lock_guard lock(entry->mutex);
  return entry->gate;
}

std::shared_ptr<SignIn> RouteTable::sign_in(const std::string& tunnel_id) const {
  auto entry = find(tunnel_id);
  return entry ? entry->sign_in : nullptr;
}

bool RouteTable::apply_policy(const std::string& tunnel_id, std::uint64_t speed_limit_bps,
                              const std::optional<std::string>& auth_mode) {
  auto entry = find(tunnel_id);
  if (!entry) return false;
  std::lock_guard lock(entry->mutex);
  entry->endpoint.speed_limit_bps = speed_limit_bps;
  // An absent mode keeps the current one, while the speed limit is overwritten on each call.
  if (auth_mode) entry->endpoint.auth_mode = *auth_mode;
  return true;
}

}  // namespace orvantis::client
