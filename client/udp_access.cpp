#include "client/udp_access.hpp"

#include "client/access_stream.hpp"
#include "client/visitor_address.hpp"
#include "platform/log.hpp"

namespace orvantis::client {
namespace {

constexpr auto kWarnEvery = std::chrono::minutes(1);

const log::Target& access_log() {
  static const log::Target target("orvantis_cli::client::access");
  return target;
}

}  // namespace

UdpPeerJudge::UdpPeerJudge(std::string tunnel_id, platform::Clock clock, inspector::TunnelCounters* counters)
    : tunnel_id_(std::move(tunnel_id)), clock_(std::move(clock)), counters_(counters) {}

bool UdpPeerJudge::admit(const std::shared_ptr<AccessGate>& gate, std::uint32_t peer_id,
                         const std::optional<proto::UdpPeerAddress>& address) {
  if (!gate || !gate->rules().has_address_rules()) return true;
  if (refused(peer_id)) return false;
  const Verdict verdict{Refusal::Address, 0};
  if (!address) {
    warn_no_address();
    if (gate->rules().allow_cidr.empty()) return true;
    note_refusal(gate.get(), verdict, tunnel_id_, "unknown", counters_);
    return false;
  }
  // An address the Edge wrote oddly is "unknown", which no rule lets in.
  const std::string ip = checked_peer_ip(address->ip);
  if (address_allowed(gate->rules(), ip)) return true;
  note_refusal(gate.get(), verdict, tunnel_id_, ip, counters_);
  remember_refused(peer_id);
  return false;
}

void UdpPeerJudge::remember_refused(std::uint32_t peer_id) {
  if (refused_order_.size() >= kMaxRefused) {
    refused_.erase(refused_order_.front());
    refused_order_.pop_front();
  }
  refused_.insert(peer_id);
  refused_order_.push_back(peer_id);
}

void UdpPeerJudge::warn_no_address() {
  const auto now = clock_.now();
  if (warned_no_address_ && now - *warned_no_address_ < kWarnEvery) return;
  warned_no_address_ = now;
  access_log().warn("Edge không gửi địa chỉ của khách UDP: không áp dụng được quy tắc địa chỉ",
                    {{"tunnel_id", tunnel_id_}});
}

}  // namespace orvantis::client
