#pragma once
// What the native session tells the inspector about itself: the tunnels it
// holds, the Edge link and traffic counters. The session and its stream
// tasks write; "/api/tunnels", "/metrics" and replays read. Free of Asio, so
// the client layer can fill it without knowing the inspector's server.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config/origin.hpp"
#include "platform/clock.hpp"
#include "platform/error.hpp"

namespace orvantis::inspector {

// Updated by the stream tasks of one tunnel without taking a lock.
struct TunnelCounters {
  std::atomic<std::uint64_t> open{0};       // connections or UDP relays now
  std::atomic<std::uint64_t> total{0};      // since the start
  std::atomic<std::uint64_t> bytes_in{0};   // public side -> local service
  std::atomic<std::uint64_t> bytes_out{0};  // local service -> public side
  // Visitors the access rules turned away, by config::Refusal.
  std::array<std::atomic<std::uint64_t>, config::kRefusals> refused{};
  // The sign-in in front of an HTTP tunnel.
  std::atomic<std::uint64_t> oidc_sign_ins{0};
  std::atomic<std::uint64_t> oidc_refusals{0};       // signed in, but not on the allow list
  std::atomic<std::uint64_t> oidc_bad_callbacks{0};  // wrong state, refused code, token that fails its checks
};

struct TunnelInfo {
  std::string tunnel_id;
  std::string protocol;  // "http", "tcp", "udp"
  std::string public_url;
  std::string local_target;
  std::string auth_mode;
  std::uint64_t speed_limit_bps = 0;  // 0: no limit
  bool suspended = false;
  std::optional<config::Origin> origin;  // when not a plain "host:port": how replays reach it
  bool operator==(const TunnelInfo&) const = default;
};

struct TunnelView {
  TunnelInfo info;
  std::uint64_t open_connections = 0;
  std::uint64_t connections_total = 0;
  std::uint64_t bytes_in = 0;
  std::uint64_t bytes_out = 0;
  std::array<std::uint64_t, config::kRefusals> refused{};
  std::uint64_t oidc_sign_ins = 0;
  std::uint64_t oidc_refusals = 0;
  std::uint64_t oidc_bad_callbacks = 0;
  bool oidc = false;  // whether the tunnel has a sign-in
};

enum class LinkState { Connecting, Connected, Reconnecting };

// What the Edge connection's multiplexer measures, read when asked.
struct LinkFigures {
  std::optional<double> rtt_secs;  // smoothed Yamux ping round trip; absent before the first
  std::uint64_t window_waits = 0;  // sends that waited for the Edge's window, this connection
};

// Why the client ended a visitor's stream that made no progress.
enum class Reclaim { HeadTimeout, Stalled, SlotPressure };
inline constexpr std::size_t kReclaimReasons = 3;

struct SessionView {
  LinkState state = LinkState::Connecting;
  std::optional<std::string> edge_code;  // of the current or last connection
  std::vector<TunnelView> tunnels;
  std::uint64_t reconnects = 0;
  std::optional<double> heartbeat_ack_age_secs;  // absent before the first ack
  std::uint64_t streams_open = 0;
  std::uint64_t streams_total = 0;
  std::uint64_t bytes_in = 0;
  std::uint64_t bytes_out = 0;
  std::uint64_t udp_peers = 0;
  std::optional<double> edge_rtt_secs;    // of the current connection
  std::uint64_t window_waits = 0;         // since the start
  std::optional<std::string> session_id;  // the Edge's, of the current or last connection
  std::string edge_addr;                  // as the client dials it
  std::uint64_t attempts_ok = 0;          // connection attempts that reached the ServerHello
  std::uint64_t attempts_failed = 0;      // and those that did not
  bool serves_http = true;                // which protocol's series apply to the command
  bool serves_udp = true;
  std::array<std::uint64_t, kReclaimReasons> streams_reclaimed{};
};

// What POST /api/reload does: the one line that says what changed, or the
// error that kept the running settings.
using ReloadHook = std::function<Result<std::string>()>;

class SessionStats {
 public:
  using Clock = std::function<platform::Clock::TimePoint()>;
  explicit SessionStats(Clock now = platform::steady_now) : now_(std::move(now)) {}

  // A connection is up with these tunnels; a later one counts as a reconnect.
  void connected(std::string edge_code, std::vector<TunnelInfo> tunnels);
  // The next connected() takes over from a connection still up (a reload): no reconnect.
  void expect_handover(bool expected) {
    std::lock_guard lock(mutex_);
    handover_ = expected;
  }
  // The connection ended; the session may try again.
  void disconnected();
  void heartbeat_acknowledged();
  // The current connection's multiplexer, read by view() until link_closed(),
  // which keeps its counts in the totals. The probe must stay valid till then.
  void link_opened(std::function<LinkFigures()> probe);
  void link_closed();
  // Who the session talks to, for `orvantis status`.
  void set_edge_addr(std::string edge_addr) {
    std::lock_guard lock(mutex_);
    edge_addr_ = std::move(edge_addr);
  }
  void set_session_id(std::string session_id) {
    std::lock_guard lock(mutex_);
    session_id_ = std::move(session_id);
  }
  // A reload's origins, by local target (replays reach the service the new way).
  void replace_origins(const std::map<std::string, config::Origin>& origins);
  // A connection attempt that ended before its ServerHello (a success counts at connected()).
  void attempt_failed() { attempts_failed_.fetch_add(1, std::memory_order_relaxed); }
  // The protocols the command's tunnels use; /metrics leaves out the others' series.
  void set_protocols(bool http, bool udp) {
    serves_http_ = http;
    serves_udp_ = udp;
  }
  void apply_policy(const std::string& tunnel_id, std::uint64_t speed_limit_bps, bool suspended,
                    const std::optional<std::string>& auth_mode);

  // Counters of one tunnel, kept across reconnects; taken once per stream.
  std::shared_ptr<TunnelCounters> counters(const std::string& tunnel_id);
  void udp_peer_opened() { udp_peers_.fetch_add(1, std::memory_order_relaxed); }
  void udp_peer_closed() { udp_peers_.fetch_sub(1, std::memory_order_relaxed); }
  void stream_reclaimed(Reclaim why) {
    reclaimed_[static_cast<std::size_t>(why)].fetch_add(1, std::memory_order_relaxed);
  }

  // `up` reloads its project file; other commands have nothing to reload.
  void set_reload(ReloadHook hook) {
    std::lock_guard lock(mutex_);
    reload_ = std::move(hook);
  }
  ReloadHook reload_hook() const {
    std::lock_guard lock(mutex_);
    return reload_;
  }

  SessionView view() const;
  // The tunnel's local service, while the tunnel is part of the session.
  std::optional<TunnelInfo> tunnel(const std::string& tunnel_id) const;

 private:
  Clock now_;
  mutable std::mutex mutex_;
  LinkState state_ = LinkState::Connecting;
  bool ever_connected_ = false;
  std::optional<std::string> edge_code_;
  std::vector<TunnelInfo> tunnels_;
  std::map<std::string, std::shared_ptr<TunnelCounters>> counters_;
  std::uint64_t reconnects_ = 0;
  std::optional<platform::Clock::TimePoint> last_ack_;
  std::function<LinkFigures()> link_;
  std::uint64_t earlier_window_waits_ = 0;  // of connections that ended
  std::atomic<std::uint64_t> udp_peers_{0};
  std::atomic<std::uint64_t> attempts_failed_{0};
  std::uint64_t attempts_ok_ = 0;
  std::atomic<bool> serves_http_{true}, serves_udp_{true};
  ReloadHook reload_;
  bool handover_ = false;
  std::optional<std::string> session_id_;
  std::string edge_addr_;
  std::array<std::atomic<std::uint64_t>, kReclaimReasons> reclaimed_{};
};

// Counts one stream of a tunnel as open while it lives; does nothing without stats.
class OpenStream {
 public:
  OpenStream(SessionStats* stats, const std::string& tunnel_id) {
    if (!stats) return;
    counters_ = stats->counters(tunnel_id);
    counters_->open.fetch_add(1, std::memory_order_relaxed);
    counters_->total.fetch_add(1, std::memory_order_relaxed);
  }
  ~OpenStream() {
    if (counters_) counters_->open.fetch_sub(1, std::memory_order_relaxed);
  }
  OpenStream(const OpenStream&) = delete;
  OpenStream& operator=(const OpenStream&) = delete;
  TunnelCounters* counters() const { return counters_.get(); }

 private:
  std::shared_ptr<TunnelCounters> counters_;
};

}  // namespace orvantis::inspector
