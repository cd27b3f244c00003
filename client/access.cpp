/*
 * Decides whether a visitor may use a tunnel, by address range, streams open at once, request rate
 * and Basic credentials. The free functions keep no state; AccessGate keeps its slots, buckets,
 * digests and warning times behind one mutex, which is not held while passwords are checked. Slots
 * and buckets are keyed by the same normalised address. A ConnectionSlot shares ownership of its
 * gate, so the gate outlives it, and take_slot therefore needs a gate that is itself owned by a
 * shared_ptr.
 */
#include "client/access.hpp"

#include <boost/asio/ip/address.hpp>
#include <openssl/sha.h>

#include <algorithm>
#include <cmath>

#include "platform/text.hpp"

namespace orvantis::client {
namespace {

constexpr auto kWarnEvery = std::chrono::minutes(1);
constexpr std::size_t kMaxAuthorization = 4096;

// Text that is not an address becomes its own key, so such visitors are still counted and limited.
std::string address_key(std::string_view peer_ip) {
  auto address = visitor_address(peer_ip);
  return address ? config::cidr_text(*address) : std::string(peer_ip);
}

std::array<unsigned char, SHA256_DIGEST_LENGTH> digest_of(std::string_view text) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
  return digest;
}

}  // namespace

std::optional<config::Cidr> visitor_address(std::string_view peer_ip) {
  // parse_cidr also reads ranges, so a slash is turned away first: a peer is one address.
  if (peer_ip.empty() || peer_ip.find('/') != std::string_view::npos) return std::nullopt;
  auto parsed = config::parse_cidr(peer_ip);
  if (!parsed) return std::nullopt;
  return *parsed;
}

bool cidr_contains(const config::Cidr& range, const config::Cidr& address) {
  if (range.v4 != address.v4) return false;
  // Compares from the highest bit down. For a /20, bits 0 to 15 cover bytes 0 and 1, and bits 16
  // to 19 test byte 2 with masks 0x80 to 0x10. A /0 compares nothing and matches any address of
  // the same family.
  for (unsigned bit = 0; bit < range.prefix; ++bit) {
    const unsigned mask = 0x80U >> (bit % 8);
    if ((range.bytes[bit / 8] & mask) != (address.bytes[bit / 8] & mask)) return false;
  }
  return true;
}

bool address_allowed(const config::AccessRules& rules, std::string_view peer_ip) {
  if (!rules.has_address_rules()) return true;
  const auto address = visitor_address(peer_ip);
  if (!address) return false;
  auto in = [&](const config::Cidr& range) { return cidr_contains(range, *address); };
  if (std::any_of(rules.deny_cidr.begin(), rules.deny_cidr.end(), in)) return false;
  return rules.allow_cidr.empty() || std::any_of(rules.allow_cidr.begin(), rules.allow_cidr.end(), in);
}

std::optional<BasicCredentials> parse_basic_header(std::string_view value) {
  const std::string_view v = text::trim_ascii(value);
  // The length limit comes before decoding, so it bounds that work. Six is the length of "basic "
  // with its space.
  if (v.size() > kMaxAuthorization || v.size() < 6 || !text::equal_ignoring_case(v.substr(0, 6), "basic "))
    return std::nullopt;
  auto decoded = text::base64_decode(text::trim_ascii(v.substr(6)));
  if (!decoded) return std::nullopt;
  // Splits at the first colon, so a password may contain colons: "a:b:c" gives user "a" and
  // password "b:c".
  const std::size_t colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return BasicCredentials{decoded->substr(0, colon), decoded->substr(colon + 1)};
}

ConnectionSlot& ConnectionSlot::operator=(ConnectionSlot&& other) noexcept {
  if (this == &other) return *this;
  // The slot held so far is given back before the other is taken over. The moved-from object is
  // left with a null gate, so its destructor releases nothing.
  if (gate_) gate_->release_slot(address_);
  gate_ = std::move(other.gate_);
  address_ = std::move(other.address_);
  return *this;
}

ConnectionSlot::~ConnectionSlot() {
  if (gate_) gate_->release_slot(address_);
}

AccessGate::AccessGate(config::AccessRules rules, platform::Clock clock)
    : rules_(std::move(rules)), has_hashes_(std::any_of(rules_.basic_auth.begin(), rules_.basic_auth.end(),
                                                        [](const config::Credential& c) { return c.hashed; })),
      clock_(std::move(clock)) {}

std::optional<ConnectionSlot> AccessGate::take_slot(std::string_view peer_ip) {
  // Without a limit the caller gets an empty slot, which differs from nothing (a refusal) and
  // releases nothing later.
  if (!rules_.max_conns_per_ip) return ConnectionSlot();
  std::string key = address_key(peer_ip);
  {
    std::lock_guard lock(mutex_);
    // A new address starts at zero. With a limit of 2, the third stream finds 2 held and is
    // refused without being counted.
    std::uint32_t& held = slots_[key];
    if (held >= *rules_.max_conns_per_ip) return std::nullopt;
    ++held;
  }
  return ConnectionSlot(shared_from_this(), std::move(key));
}

void AccessGate::release_slot(const std::string& address) {
  std::lock_guard lock(mutex_);
  auto found = slots_.find(address);
  if (found == slots_.end()) return;
  // Dropping the entry at zero keeps the map to addresses that still hold a stream.
  if (--found->second == 0) slots_.erase(found);
}

bool AccessGate::remembered(std::string_view authorization) {
  const auto digest = digest_of(authorization);
  std::lock_guard lock(mutex_);
  return matched_.contains(digest);
}

bool AccessGate::credentials_match(std::string_view authorization) {
  const auto digest = digest_of(authorization);
  {
    std::lock_guard lock(mutex_);
    if (matched_.contains(digest)) return true;
  }
  const auto given = parse_basic_header(authorization);
  if (!given) return false;
  bool matched = false;
  for (const config::Credential& credential : rules_.basic_auth) {  // every one: no early way out
    const bool user = credential.user == given->user;
    // password_matches stands first in the expression so that it runs even for a wrong user or
    // after a match; swapping the operands would let timing tell which users exist.
    matched = (config::password_matches(credential, given->password) && user) || matched;
  }
  if (!matched) return false;
  std::lock_guard lock(mutex_);
  // Forgetting all digests only means that later requests have their passwords checked again.
  if (matched_.size() >= kMaxRemembered) matched_.clear();
  matched_.insert(digest);
  return true;
}

std::optional<std::uint32_t> AccessGate::take_token(const std::string& address) {
  // take_rate has already checked that a rate limit is set.
  const config::RateLimit& limit = *rules_.rate_limit;
  const double rate = static_cast<double>(limit.count) / limit.per_seconds;  // tokens a second
  const auto now = clock_.now();
  std::lock_guard lock(mutex_);
  auto found = buckets_.find(address);
  if (found == buckets_.end()) {
    if (buckets_.size() >= kMaxBuckets) buckets_.clear();  // a flood of addresses: start them all full again
    found = buckets_.emplace(address, Bucket{static_cast<double>(limit.count), now}).first;
  }
  Bucket& bucket = found->second;
  const double elapsed = std::chrono::duration<double>(now - bucket.updated).count();
  // Refills by elapsed time, capped at a full bucket. With 10 requests per 40 seconds the rate is
  // 0.25: an empty bucket holds 0.25 a second later, and the wait is 0.75 / 0.25 = 3 seconds.
  bucket.tokens = std::min<double>(limit.count, bucket.tokens + elapsed * rate);
  bucket.updated = now;
  if (bucket.tokens >= 1) {
    bucket.tokens -= 1;
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(std::max(1.0, std::ceil((1 - bucket.tokens) / rate)));
}

std::optional<Verdict> AccessGate::judge_request(std::string_view peer_ip,
                                                 const std::optional<std::string>& authorization) {
  // The rate first: guesses at a password use up the guesser's requests too.
  if (auto rate = take_rate(peer_ip)) return rate;
  if (!rules_.basic_auth.empty() && (!authorization || !credentials_match(*authorization)))
    return Verdict{Refusal::Auth, 0};
  return std::nullopt;
}

std::optional<Verdict> AccessGate::take_rate(std::string_view peer_ip) {
  if (!rules_.rate_limit) return std::nullopt;
  auto wait = take_token(address_key(peer_ip));
  if (!wait) return std::nullopt;
  return Verdict{Refusal::Rate, *wait};
}

bool AccessGate::warning_due(Refusal reason) {
  const auto now = clock_.now();
  std::lock_guard lock(mutex_);
  auto& last = warned_[static_cast<std::size_t>(reason)];
  // A suppressed warning leaves the time alone, so steady refusals still log once a minute.
  if (last && now - *last < kWarnEvery) return false;
  last = now;
  return true;
}

}  // namespace orvantis::client
