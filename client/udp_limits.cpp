/*
 * Keeps the relay claims and the peer count under one mutex, so tasks on several threads can share
 * them. Only a granted claim may be released; refused_ is never emptied, so each tunnel gets
 * Refused once.
 */
#include "client/udp_limits.hpp"

namespace orvantis::client {

UdpLimits::Claim UdpLimits::claim_relay(const std::string& tunnel_id) {
  std::lock_guard lock(mutex_);
  if (relays_.insert(tunnel_id).second) return Claim::Granted;
  return refused_.insert(tunnel_id).second ? Claim::Refused : Claim::RefusedAgain;
}

void UdpLimits::release_relay(const std::string& tunnel_id) {
  std::lock_guard lock(mutex_);
  relays_.erase(tunnel_id);
}

bool UdpLimits::take_peer() {
  std::lock_guard lock(mutex_);
  if (peers_ >= max_peers_) return false;
  ++peers_;
  return true;
}

void UdpLimits::give_back_peer() {
  std::lock_guard lock(mutex_);
  if (peers_ > 0) --peers_;
}

}  // namespace orvantis::client
