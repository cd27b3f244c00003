#pragma once
// The request records that stream tasks write and the inspector page reads.
// Included by every stream task, so it stays free of Asio and Beast.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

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

class InspectorStore {
 public:
  static constexpr std::size_t kCapacity = 200;

  // Appends a record stamped with the current time, dropping the oldest when
  // full. Returns the record's id: unique for the store's life, never reused.
  std::uint64_t record_request(std::string tunnel_id, std::string method, std::string path,
                               std::optional<std::string> host, std::uint16_t status,
                               std::uint64_t duration_ms, std::uint64_t req_bytes,
                               std::uint64_t resp_bytes, std::string peer_ip);

  // Final figures at the end of a connection; a record already pushed out
  // is left alone.
  void update_request(std::uint64_t id, std::uint64_t duration_ms, std::uint64_t req_bytes,
                      std::uint64_t resp_bytes);

  // Newest first.
  std::vector<InspectorRecord> list() const;

 private:
  std::atomic<std::uint64_t> next_id_{1};
  mutable std::mutex mutex_;
  std::deque<InspectorRecord> records_;  // oldest first
};

// UTC, "+00:00" offset, and 0, 3, 6 or 9 fraction digits: the fewest that
// show the time exactly.
std::string format_timestamp(std::chrono::system_clock::time_point time);

}  // namespace orvantis::inspector
