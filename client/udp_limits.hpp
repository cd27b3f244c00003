#pragma once
// Bounds one Edge connection puts on its UDP relays, shared by their tasks.
// An honest Edge opens one relay stream per UDP tunnel; a second one at the
// same time, or more peers than the bound, would only cost the client memory
// and files.

#include <cstddef>
#include <mutex>
#include <set>
#include <string>

namespace orvantis::client {

inline constexpr std::size_t kUdpPeersPerConnection = 1024;

class UdpLimits {
 public:
  explicit UdpLimits(std::size_t max_peers = kUdpPeersPerConnection) : max_peers_(max_peers) {}

  enum class Claim { Granted, Refused, RefusedAgain };
  // Granted when the tunnel has no relay yet; RefusedAgain after the first
  // refusal for that tunnel (so a hostile Edge gets one warning, not a flood).
  Claim claim_relay(const std::string& tunnel_id);
  void release_relay(const std::string& tunnel_id);

  // False when the connection's relays already have max_peers peers.
  bool take_peer();
  void give_back_peer();

 private:
  std::mutex mutex_;
  std::set<std::string> relays_;
  std::set<std::string> refused_;
  std::size_t peers_ = 0;
  const std::size_t max_peers_;
};

}  // namespace orvantis::client
