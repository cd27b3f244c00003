/*
 * Collects what the session reports about its link and tunnels, and turns it into one snapshot for
 * readers. A single mutex guards the link state, the tunnel list and the map of counters, while
 * the traffic figures are atomics that stream tasks change without it. Each connected() replaces
 * the tunnel list, but the counters sit in a separate map by tunnel id and so outlast it. The
 * link's probe is called with the mutex held and must not call back into this class.
 */
#include "inspector/session_stats.hpp"

namespace orvantis::inspector {

void SessionStats::connected(std::string edge_code, std::vector<TunnelInfo> tunnels) {
  std::lock_guard lock(mutex_);
  // The first connection is no reconnect, and neither is an announced handover, whose flag serves
  // once. Connect, drop, connect, then a handover gives one reconnect but three successful
  // attempts.
  if (ever_connected_ && !handover_) ++reconnects_;
  ever_connected_ = true;
  handover_ = false;
  ++attempts_ok_;
  state_ = LinkState::Connected;
  edge_code_ = std::move(edge_code);
  tunnels_ = std::move(tunnels);
  // The previous connection's acknowledgements say nothing about this one.
  last_ack_.reset();
}

void SessionStats::disconnected() {
  std::lock_guard lock(mutex_);
  // A failure before the first connection leaves the state at Connecting.
  if (state_ == LinkState::Connected) state_ = LinkState::Reconnecting;
}

void SessionStats::heartbeat_acknowledged() {
  const auto now = now_();
  std::lock_guard lock(mutex_);
  last_ack_ = now;
}

// An absent auth_mode keeps the present one, and an unknown id changes nothing. The values last
// until the next connected() brings a new list.
void SessionStats::apply_policy(const std::string& tunnel_id, std::uint64_t speed_limit_bps, bool suspended,
                                const std::optional<std::string>& auth_mode) {
  std::lock_guard lock(mutex_);
  for (auto& t : tunnels_) {
    if (t.tunnel_id != tunnel_id) continue;
    t.speed_limit_bps = speed_limit_bps;
    t.suspended = suspended;
    if (auth_mode) t.auth_mode = *auth_mode;
  }
}

void SessionStats::link_opened(std::function<LinkFigures()> probe) {
  std::lock_guard lock(mutex_);
  link_ = std::move(probe);
}

void SessionStats::link_closed() {
  std::lock_guard lock(mutex_);
  // The count is saved before the probe goes: 3 earlier waits and 5 on this link leave 8. A second
  // call finds no probe and adds nothing.
  if (link_) earlier_window_waits_ += link_().window_waits;
  link_ = nullptr;
}

void SessionStats::replace_origins(const std::map<std::string, config::Origin>& origins) {
  std::lock_guard lock(mutex_);
  for (auto& t : tunnels_) {
    const auto it = origins.find(t.local_target);
    // A target missing from the map loses its old origin and is treated as a plain "host:port"
    // again.
    t.origin = it == origins.end() ? std::nullopt : std::optional(it->second);
  }
}

std::shared_ptr<TunnelCounters> SessionStats::counters(const std::string& tunnel_id) {
  std::lock_guard lock(mutex_);
  // A first request for an id creates an empty slot, filled below; later streams share the same
  // object.
  auto& slot = counters_[tunnel_id];
  if (!slot) slot = std::make_shared<TunnelCounters>();
  return slot;
}

SessionView SessionStats::view() const {
  const auto now = now_();
  SessionView view;
  std::lock_guard lock(mutex_);
  view.state = state_;
  view.edge_code = edge_code_;
  view.reconnects = reconnects_;
  if (last_ack_) view.heartbeat_ack_age_secs = std::chrono::duration<double>(now - *last_ack_).count();
  view.udp_peers = udp_peers_.load(std::memory_order_relaxed);
  view.window_waits = earlier_window_waits_;
  if (link_) {
    const LinkFigures link = link_();
    view.edge_rtt_secs = link.rtt_secs;
    view.window_waits += link.window_waits;
  }
  view.attempts_ok = attempts_ok_;
  view.session_id = session_id_;
  view.edge_addr = edge_addr_;
  view.attempts_failed = attempts_failed_.load(std::memory_order_relaxed);
  view.serves_http = serves_http_.load(std::memory_order_relaxed);
  view.serves_udp = serves_udp_.load(std::memory_order_relaxed);
  for (std::size_t i = 0; i < kReclaimReasons; ++i) view.streams_reclaimed[i] = reclaimed_[i].load();
  // Traffic of tunnels that a reconnect no longer lists still counts in the totals.
  for (const auto& [id, c] : counters_) {
    // Relaxed loads make each figure correct by itself, but figures read while traffic flows need
    // not match one another exactly.
    view.streams_open += c->open.load(std::memory_order_relaxed);
    view.streams_total += c->total.load(std::memory_order_relaxed);
    view.bytes_in += c->bytes_in.load(std::memory_order_relaxed);
    view.bytes_out += c->bytes_out.load(std::memory_order_relaxed);
  }
  for (const auto& info : tunnels_) {
    TunnelView t{info};
    // A tunnel that has had no stream yet may have no entry; its figures then stay zero.
    if (auto it = counters_.find(info.tunnel_id); it != counters_.end()) {
      t.open_connections = it->second->open.load(std::memory_order_relaxed);
      t.connections_total = it->second->total.load(std::memory_order_relaxed);
      t.bytes_in = it->second->bytes_in.load(std::memory_order_relaxed);
      t.bytes_out = it->second->bytes_out.load(std::memory_order_relaxed);
      for (std::size_t i = 0; i < config::kRefusals; ++i)
        t.refused[i] = it->second->refused[i].load(std::memory_order_relaxed);
      t.oidc_sign_ins = it->second->oidc_sign_ins.load(std::memory_order_relaxed);
      t.oidc_refusals = it->second->oidc_refusals.load(std::memory_order_relaxed);
      t.oidc_bad_callbacks = it->second->oidc_bad_callbacks.load(std::memory_order_relaxed);
    }
    t.oidc = info.origin && info.origin->options.oidc.active();
    view.tunnels.push_back(std::move(t));
  }
  return view;
}

// Returns a copy, so a replay can go on using it after a reconnect has replaced the list.
std::optional<TunnelInfo> SessionStats::tunnel(const std::string& tunnel_id) const {
  std::lock_guard lock(mutex_);
  for (const auto& t : tunnels_) {
    if (t.tunnel_id == tunnel_id) return t;
  }
  return std::nullopt;
}

}  // namespace orvantis::inspector
