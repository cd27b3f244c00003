#pragma once
// The address rules of a UDP tunnel, applied to its remote peers: each peer
// is judged on its first datagram that names its address, before a local
// socket is opened for it. No I/O.

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>

#include "client/access.hpp"
#include "platform/clock.hpp"
#include "proto/stream_header.hpp"

namespace orvantis::inspector {
struct TunnelCounters;
}

namespace orvantis::client {

class UdpPeerJudge {
 public:
  UdpPeerJudge(std::string tunnel_id, platform::Clock clock, inspector::TunnelCounters* counters);

  // Whether a local socket may be opened for a peer that has none yet. A
  // refused peer is remembered, so its later datagrams are dropped too even
  // when they name no address. A datagram that names none is dropped when the
  // tunnel has an allow list (nothing could match it) and let in with deny
  // rules only.
  // `gate` is the tunnel's at this moment (a reload may change it); null
  // when it has no rules.
  bool admit(const std::shared_ptr<AccessGate>& gate, std::uint32_t peer_id,
             const std::optional<proto::UdpPeerAddress>& address);

  // Refused peers remembered at most; the oldest is forgotten first.
  static constexpr std::size_t kMaxRefused = 4096;

 private:
  bool refused(std::uint32_t peer_id) const { return refused_.contains(peer_id); }
  void remember_refused(std::uint32_t peer_id);
  void warn_no_address();

  std::string tunnel_id_;
  platform::Clock clock_;
  inspector::TunnelCounters* counters_;
  std::unordered_set<std::uint32_t> refused_;
  std::deque<std::uint32_t> refused_order_;
  std::optional<platform::Clock::TimePoint> warned_no_address_;
};

}  // namespace orvantis::client
