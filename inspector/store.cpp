#include "inspector/store.hpp"

#include <cstdio>
#include <ranges>
#include <utility>

#include "platform/clock.hpp"

namespace orvantis::inspector {

std::size_t status_class(std::uint16_t status) {
  // 204 gives index 1 and 599 gives 4; 0 or 600 falls into the last slot, 5.
  return status >= 100 && status < 600 ? status / 100 - 1 : kStatusClasses - 1;
}

std::uint64_t InspectorStore::record_request(InspectorRecord fields) {
  return push(std::move(fields), std::nullopt, std::nullopt);
}

std::uint64_t InspectorStore::record_replay(std::uint64_t replay_of, InspectorRecord fields, ExchangeDetail detail) {
  return push(std::move(fields), replay_of, std::move(detail));
}

std::uint64_t InspectorStore::push(InspectorRecord record, std::optional<std::uint64_t> replay_of,
                                   std::optional<ExchangeDetail> detail) {
  record.id = next_id_.fetch_add(1, std::memory_order_relaxed);
  record.timestamp = format_timestamp(platform::wall_now());
  const std::uint64_t id = record.id;
  // A record made before any answer arrived has no first byte.
  std::optional<std::uint64_t> first_byte;
  if (record.resp_bytes != 0) first_byte = record.duration_ms;
  if (first_byte && !replay_of) latency_.observe(*first_byte);
  const std::size_t cls = status_class(record.status);
  std::lock_guard lock(mutex_);
  if (!replay_of) ++status_counts_[cls];
  if (records_.size() >= kCapacity) {
    detail_bytes_ -= records_.front().memory;
    records_.pop_front();
  }
  records_.push_back({{std::move(record), replay_of, first_byte, std::nullopt, std::nullopt}, 0});
  if (detail) {
    set_detail(records_.back(), std::move(detail));
    hold_budget();
  }
  return id;
}

// Call with mutex_ held, and use the pointer only while holding it: a later push may evict the
// entry.
InspectorStore::Entry* InspectorStore::entry(std::uint64_t id) {
  // Concurrent streams may append out of id order, so search rather than index.
  for (Entry& e : std::views::reverse(records_)) {
    if (e.stored.record.id == id) return &e;
  }
  return nullptr;
}

void InspectorStore::update_request(std::uint64_t id, std::uint64_t duration_ms, std::uint64_t req_bytes,
                                    std::uint64_t resp_bytes) {
  std::lock_guard lock(mutex_);
  Entry* found = entry(id);
  if (!found) return;
  found->stored.record.duration_ms = duration_ms;
  found->stored.record.req_bytes = req_bytes;
  found->stored.record.resp_bytes = resp_bytes;
}

std::uint64_t InspectorStore::record_refusal(InspectorRecord fields, std::string reason) {
  const std::uint64_t id = record_request(std::move(fields));
  std::lock_guard lock(mutex_);
  if (Entry* found = entry(id)) found->stored.refused = std::move(reason);
  return id;
}

void InspectorStore::attach_detail(std::uint64_t id, ExchangeDetail detail) {
  std::lock_guard lock(mutex_);
  Entry* found = entry(id);
  if (!found) return;
  set_detail(*found, std::move(detail));
  hold_budget();
}

void InspectorStore::set_detail(Entry& entry, std::optional<ExchangeDetail> detail) {
  detail_bytes_ -= entry.memory;
  entry.memory = detail ? memory_of(*detail) : 0;
  detail_bytes_ += entry.memory;
  entry.stored.detail = std::move(detail);
}

void InspectorStore::hold_budget() {
  // Bodies go first, oldest first, so heads survive longer. With a budget of 100 and three details
  // of 50, each with 40 in bodies, the total falls from 150 to 110 to 70, and the newest keeps its
  // body.
  for (auto& e : records_) {
    if (detail_bytes_ <= detail_budget_) return;
    if (!e.stored.detail) continue;
    const std::size_t freed = drop_bodies(*e.stored.detail);
    e.memory -= freed;
    detail_bytes_ -= freed;
  }
  // Reached with the budget still exceeded only when no bodies are left to drop; whole details
  // then go, possibly including the one just attached.
  for (auto& e : records_) {
    if (detail_bytes_ <= detail_budget_) return;
    set_detail(e, std::nullopt);
  }
}

std::vector<InspectorRecord> InspectorStore::list() const {
  std::lock_guard lock(mutex_);
  std::vector<InspectorRecord> out;
  out.reserve(records_.size());
  for (const Entry& e : std::views::reverse(records_)) out.push_back(e.stored.record);
  return out;
}

std::vector<StoredRecord> InspectorStore::list_marked() const {
  std::lock_guard lock(mutex_);
  std::vector<StoredRecord> out;
  out.reserve(records_.size());
  for (const Entry& e : std::views::reverse(records_))
    out.push_back({e.stored.record, e.stored.replay_of, e.stored.first_byte_ms, std::nullopt, e.stored.refused});
  return out;
}

std::optional<StoredRecord> InspectorStore::find(std::uint64_t id) const {
  std::lock_guard lock(mutex_);
  for (const Entry& e : std::views::reverse(records_)) {
    if (e.stored.record.id == id) return e.stored;
  }
  return std::nullopt;
}

std::size_t InspectorStore::clear() {
  std::deque<Entry> gone;
  std::lock_guard lock(mutex_);
  gone.swap(records_);
  detail_bytes_ = 0;
  return gone.size();
}

std::size_t InspectorStore::detail_bytes() const {
  std::lock_guard lock(mutex_);
  return detail_bytes_;
}

std::array<std::uint64_t, kStatusClasses> InspectorStore::status_counts() const {
  std::lock_guard lock(mutex_);
  return status_counts_;
}

std::string format_timestamp(platform::Clock::WallTime time) {
  using namespace std::chrono;
  const auto ns_total = time_point_cast<nanoseconds>(time);
  // Rounding down, not toward zero, keeps the time of day non-negative for times before 1970.
  const auto day = floor<days>(ns_total);
  const year_month_day date{day};
  const hh_mm_ss clock{floor<seconds>(ns_total - day)};
  const auto nanos = (ns_total - floor<seconds>(ns_total)).count();

  char text[64];
  int n = std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d", int(date.year()), unsigned(date.month()),
                        unsigned(date.day()), int(clock.hours().count()), int(clock.minutes().count()),
                        int(clock.seconds().count()));
  // 120'000'000 ns needs 3 digits and prints ".120"; 1'500'000 ns needs 6, is divided down to 1500
  // and prints ".001500" thanks to the zero padding.
  const int digits = nanos == 0 ? 0 : nanos % 1'000'000 == 0 ? 3 : nanos % 1'000 == 0 ? 6 : 9;
  if (digits > 0) {
    long long fraction = nanos;
    for (int i = digits; i < 9; ++i) fraction /= 10;
    n += std::snprintf(text + n, sizeof text - n, ".%0*lld", digits, fraction);
  }
  return std::string(text, n) + "+00:00";
}

}  // namespace orvantis::inspector
