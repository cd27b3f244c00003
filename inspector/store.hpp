#pragma once
// The request records that stream tasks write and the inspector page reads.
// Included by every stream task, so it stays free of Asio and Beast.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "inspector/detail.hpp"
#include "inspector/latency.hpp"
#include "platform/clock.hpp"

namespace orvantis::inspector {

struct InspectorRecord {
  std::uint64_t id = 0;
  std::string tunnel_id;
  std::string timestamp;
  std::string method;
  std::string path;
  std::optional<std::string> host;
  std::uint16_t status = 0;
  std::uint64_t duration_ms = 0;
  std::uint64_t req_bytes = 0;
  std::uint64_t resp_bytes = 0;
  std::string peer_ip;
  bool operator==(const InspectorRecord&) const = default;
};

// A record as the detail view and the marked list see it.
struct StoredRecord {
  InspectorRecord record;
  std::optional<std::uint64_t> replay_of;      // set on the answer to a replay
  std::optional<std::uint64_t> first_byte_ms;  // when the service answered
  std::optional<ExchangeDetail> detail;        // absent: nothing captured, or dropped
  // Set when the tunnel's access rules answered the request themselves
  // ("auth", "address", "conns", "rate", "http2"): it never reached the service.
  std::optional<std::string> refused;
};

// Status classes counted by the store: 1xx to 5xx, then everything else.
inline constexpr std::size_t kStatusClasses = 6;
std::size_t status_class(std::uint16_t status);

class InspectorStore {
 public:
  static constexpr std::size_t kCapacity = 200;
  // Bytes of heads and bodies kept across all records.
  static constexpr std::size_t kDetailBudget = 32 * 1024 * 1024;
  // Bytes held by the captures of connections still open.
  static constexpr std::size_t kCaptureBudget = 16 * 1024 * 1024;

  explicit InspectorStore(std::size_t detail_budget = kDetailBudget, std::size_t capture_budget = kCaptureBudget)
      : detail_budget_(detail_budget), captures_(capture_budget) {}

  // Appends `fields` as a record, dropping the oldest when full; its id and
  // time are set here. Returns the record's id: unique for the store's life,
  // never reused.
  std::uint64_t record_request(InspectorRecord fields);

  // A request the access rules refused, recorded without its headers.
  std::uint64_t record_refusal(InspectorRecord fields, std::string reason);

  // Final figures at the end of a connection; a record already pushed out
  // is left alone.
  void update_request(std::uint64_t id, std::uint64_t duration_ms, std::uint64_t req_bytes, std::uint64_t resp_bytes);

  // Newest first.
  std::vector<InspectorRecord> list() const;

  // Heads and bodies of a record, replacing what it had. The oldest records'
  // bodies, then their heads, are dropped while the budget is exceeded.
  void attach_detail(std::uint64_t id, ExchangeDetail detail);

  // The answer to a replay of record `replay_of`: `fields` gets its id and
  // time here; it is not counted by status class.
  std::uint64_t record_replay(std::uint64_t replay_of, InspectorRecord fields, ExchangeDetail detail);

  std::optional<StoredRecord> find(std::uint64_t id) const;
  // Newest first, with the replay marks.
  std::vector<StoredRecord> list_marked() const;

  // Removes every record and returns how many there were. Ids go on from
  // where they were and the status counts stay: they count since the start.
  std::size_t clear();

  std::size_t detail_bytes() const;
  // Shared by the captures in progress; detail_bytes() + captures().held()
  // is all the inspector holds, at most kDetailBudget + kCaptureBudget.
  CaptureBudget& captures() { return captures_; }
  const CaptureBudget& captures() const { return captures_; }
  // Recorded requests (not replays) per status class, since the start.
  std::array<std::uint64_t, kStatusClasses> status_counts() const;
  // The time each recorded request (not a replay) waited for its answer's first byte.
  const LatencyHistogram& latency() const { return latency_; }

 private:
  struct Entry {
    StoredRecord stored;
    std::size_t memory = 0;  // memory_of(*stored.detail)
  };
  std::uint64_t push(InspectorRecord record, std::optional<std::uint64_t> replay_of,
                     std::optional<ExchangeDetail> detail);
  Entry* entry(std::uint64_t id);
  void set_detail(Entry& entry, std::optional<ExchangeDetail> detail);
  void hold_budget();

  std::atomic<std::uint64_t> next_id_{1};
  const std::size_t detail_budget_;
  CaptureBudget captures_;
  mutable std::mutex mutex_;
  std::deque<Entry> records_;  // oldest first
  std::size_t detail_bytes_ = 0;
  std::array<std::uint64_t, kStatusClasses> status_counts_{};
  LatencyHistogram latency_;
};

// UTC, "+00:00" offset, and 0, 3, 6 or 9 fraction digits: the fewest that
// show the time exactly.
std::string format_timestamp(platform::Clock::WallTime time);

}  // namespace orvantis::inspector
