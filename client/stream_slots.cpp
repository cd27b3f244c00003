#include "client/stream_slots.hpp"

#include "inspector/session_stats.hpp"

namespace orvantis::client {
namespace {
// At most this many streams go for one newcomer: the level stays just under
// the mark, so one eviction per admission keeps it there.
constexpr int kEvictBatch = 16;
}  // namespace

StreamSlots::StreamSlots(std::function<std::size_t()> open_streams, inspector::SessionStats* stats)
    : open_streams_(std::move(open_streams)), stats_(stats) {}

StreamSlots::Ticket::~Ticket() {
  if (slots_) slots_->leave(id_);
}

StreamSlots::Ticket StreamSlots::admit(mux::Stream stream, const std::string& address, bool stall_reset) {
  std::lock_guard lock(mutex_);
  const std::uint64_t id = next_id_++;
  const std::uint64_t reads = stream.reads(), written = stream.written();
  entries_.emplace(id, Entry{std::move(stream), address, stall_reset, reads, written, sweeps_, 0, 0});
  ++per_address_[address];
  make_room(id);
  return Ticket(shared_from_this(), id);
}

void StreamSlots::leave(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  if (auto it = entries_.find(id); it != entries_.end()) drop(it);
}

void StreamSlots::drop(std::map<std::uint64_t, Entry>::iterator it) {
  if (auto a = per_address_.find(it->second.address); a != per_address_.end() && --a->second == 0)
    per_address_.erase(a);
  entries_.erase(it);
}

void StreamSlots::connection_ended() {
  std::lock_guard lock(mutex_);
  open_streams_ = nullptr;
}

void StreamSlots::make_room(std::uint64_t newcomer) {
  if (!open_streams_) return;
  for (int i = 0; i < kEvictBatch && open_streams_() >= kSlotPressure; ++i) {
    if (!evict_one(newcomer)) return;
  }
}

// The address with the most streams loses the one that moved least recently
// (the oldest of those that moved equally long ago).
bool StreamSlots::evict_one(std::uint64_t newcomer) {
  const std::string* top = nullptr;
  std::size_t most = 0;
  for (const auto& [address, count] : per_address_) {
    if (count > most) top = &address, most = count;
  }
  if (!top) return false;
  auto victim = entries_.end();
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->first == newcomer || it->second.address != *top) continue;
    if (victim == entries_.end() || it->second.active_sweep < victim->second.active_sweep) victim = it;
  }
  if (victim == entries_.end()) return false;  // its one stream is the newcomer
  victim->second.stream.reset();
  drop(victim);
  if (stats_) stats_->stream_reclaimed(inspector::Reclaim::SlotPressure);
  return true;
}

void StreamSlots::sweep() {
  constexpr std::uint64_t kStalledSweeps = kStallLimit / kSweepEvery;
  std::lock_guard lock(mutex_);
  ++sweeps_;
  for (auto it = entries_.begin(); it != entries_.end();) {
    Entry& e = it->second;
    const std::uint64_t reads = e.stream.reads(), written = e.stream.written();
    if (reads != e.reads || written != e.written) e.active_sweep = sweeps_;
    e.reads = reads;
    e.written = written;
    if (!e.stall_reset || !e.stream.write_waiting()) {
      e.stalled_sweeps = 0;
    } else if (e.stalled_sweeps++ == 0) {
      e.stall_start = written;
    } else if (e.stalled_sweeps > kStalledSweeps) {  // the whole limit since the first look
      if (written - e.stall_start < kStallBytes) {
        e.stream.reset();
        if (stats_) stats_->stream_reclaimed(inspector::Reclaim::Stalled);
        drop(it++);
        continue;
      }
      e.stalled_sweeps = 0;  // slow, but reading: a new look
    }
    ++it;
  }
}

std::size_t StreamSlots::watched() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace orvantis::client
