#pragma once
// The gate of one tunnel: its access rules and what applying them needs to
// remember (streams per visitor address, each address's request bucket, the
// last warning of each rule). Judged on the stream header's peer_ip only,
// never on anything the visitor sends. No I/O.

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "config/access.hpp"
#include "platform/clock.hpp"

namespace orvantis::client {

using config::kRefusals;
using config::Refusal;

// The peer_ip's address as a range of one (IPv4-mapped IPv6 as IPv4);
// nothing when it is not an address.
std::optional<config::Cidr> visitor_address(std::string_view peer_ip);
bool cidr_contains(const config::Cidr& range, const config::Cidr& address);
// Deny wins; an allow list lets in only its ranges. An address that cannot be
// read is refused when there is any address rule.
bool address_allowed(const config::AccessRules& rules, std::string_view peer_ip);

// The user and password of an `Authorization: Basic` value; nothing when
// it is malformed (another scheme, bad base64, no colon, too long).
struct BasicCredentials {
  std::string user;
  std::string password;
};
std::optional<BasicCredentials> parse_basic_header(std::string_view value);

// A request refused: why, and for a rate, the seconds to wait.
struct Verdict {
  Refusal reason;
  std::uint32_t retry_after_secs = 0;
};

class AccessGate;

// Holds one of an address's stream slots while it lives.
class ConnectionSlot {
 public:
  ConnectionSlot() = default;
  ConnectionSlot(std::shared_ptr<AccessGate> gate, std::string address)
      : gate_(std::move(gate)), address_(std::move(address)) {}
  ConnectionSlot(ConnectionSlot&& other) noexcept = default;
  ConnectionSlot& operator=(ConnectionSlot&& other) noexcept;
  ~ConnectionSlot();

 private:
  std::shared_ptr<AccessGate> gate_;
  std::string address_;
};

class AccessGate : public std::enable_shared_from_this<AccessGate> {
 public:
  AccessGate(config::AccessRules rules, platform::Clock clock);

  const config::AccessRules& rules() const { return rules_; }

  // A stream's slot, or nothing when the address already holds the most.
  std::optional<ConnectionSlot> take_slot(std::string_view peer_ip);
  // Whether an `Authorization` value names one of the credentials (each
  // checked in constant time). A value already matched is remembered by its
  // digest, so a hashed password costs its work factor once, not per request.
  bool credentials_match(std::string_view authorization);
  // Whether this exact value has matched before (by its digest).
  bool remembered(std::string_view authorization);
  bool has_hashes() const { return has_hashes_; }
  // One token of the address's bucket, or the refusal with its wait.
  std::optional<Verdict> take_rate(std::string_view peer_ip);
  // Everything a request head is judged on besides its address: one token of
  // the bucket and the `Authorization` value (none when absent).
  std::optional<Verdict> judge_request(std::string_view peer_ip, const std::optional<std::string>& authorization);
  // True at most once a minute per rule.
  bool warning_due(Refusal reason);

  // Bounds on what the gate remembers (a visitor picks its addresses).
  static constexpr std::size_t kMaxBuckets = 16384;
  static constexpr std::size_t kMaxRemembered = 64;

 private:
  friend class ConnectionSlot;
  void release_slot(const std::string& address);
  std::optional<std::uint32_t> take_token(const std::string& address);

  struct Bucket {
    double tokens = 0;
    platform::Clock::TimePoint updated;
  };

  const config::AccessRules rules_;
  const bool has_hashes_;
  const platform::Clock clock_;
  std::mutex mutex_;
  std::map<std::string, std::uint32_t, std::less<>> slots_;
  std::map<std::string, Bucket, std::less<>> buckets_;
  std::set<std::array<unsigned char, 32>> matched_;  // digests of Authorization values seen to match
  std::array<std::optional<platform::Clock::TimePoint>, kRefusals> warned_;
};

}  // namespace orvantis::client
