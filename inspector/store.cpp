#include "inspector/store.hpp"

#include <cstdio>
#include <utility>

namespace orvantis::inspector {

std::uint64_t InspectorStore::record_request(std::string tunnel_id, std::string method,
                                             std::string path, std::optional<std::string> host,
                                             std::uint16_t status, std::uint64_t duration_ms,
                                             std::uint64_t req_bytes, std::uint64_t resp_bytes,
                                             std::string peer_ip) {
  const std::uint64_t id = next_id_.fetch_add(1, std::memory_order_relaxed);
  InspectorRecord record{id,
                         std::move(tunnel_id),
                         format_timestamp(std::chrono::system_clock::now()),
                         std::move(method),
                         std::move(path),
                         std::move(host),
                         status,
                         duration_ms,
                         req_bytes,
                         resp_bytes,
                         std::move(peer_ip)};
  std::lock_guard lock(mutex_);
  if (records_.size() >= kCapacity) records_.pop_front();
  records_.push_back(std::move(record));
  return id;
}

void InspectorStore::update_request(std::uint64_t id, std::uint64_t duration_ms,
                                    std::uint64_t req_bytes, std::uint64_t resp_bytes) {
  std::lock_guard lock(mutex_);
  // Concurrent streams may append out of id order, so search rather than index.
  for (auto it = records_.rbegin(); it != records_.rend(); ++it) {
    if (it->id != id) continue;
    it->duration_ms = duration_ms;
    it->req_bytes = req_bytes;
    it->resp_bytes = resp_bytes;
    return;
  }
}

std::vector<InspectorRecord> InspectorStore::list() const {
  std::lock_guard lock(mutex_);
  return {records_.rbegin(), records_.rend()};
}

std::string format_timestamp(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto ns_total = time_point_cast<nanoseconds>(time);
  const auto day = floor<days>(ns_total);
  const year_month_day date{day};
  const hh_mm_ss clock{floor<seconds>(ns_total - day)};
  const auto nanos = (ns_total - floor<seconds>(ns_total)).count();

  char text[64];
  int n = std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d", int(date.year()),
                        unsigned(date.month()), unsigned(date.day()), int(clock.hours().count()),
                        int(clock.minutes().count()), int(clock.seconds().count()));
  const int digits = nanos == 0 ? 0 : nanos % 1'000'000 == 0 ? 3 : nanos % 1'000 == 0 ? 6 : 9;
  if (digits > 0) {
    long long fraction = nanos;
    for (int i = digits; i < 9; ++i) fraction /= 10;
    n += std::snprintf(text + n, sizeof text - n, ".%0*lld", digits, fraction);
  }
  return std::string(text, n) + "+00:00";
}

}  // namespace orvantis::inspector
