#pragma once
// The visitors' streams of one Edge connection, so that streams which make no
// progress cannot hold the tunnel: a visitor that reads nothing for long while
// we have data for it is reset, and when stream slots run short the address
// holding the most streams loses its least recently active ones first.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "mux/session.hpp"

namespace orvantis::inspector {
class SessionStats;
}

namespace orvantis::client {

// Past this many open streams of the connection's 1024 (the Yamux limit)
// slots are short: the Edge refuses visitors at 1024, so room is made while
// 64 are still free, enough for a burst of new visitors between two streams.
inline constexpr std::size_t kSlotPressure = 960;
// A visitor whose data waits this long while it takes less than kStallBytes
// has gone or stalls on purpose (its kernel may still take a few bytes now
// and then): browsers and download tools read as data comes, the slowest
// links carry that much in seconds, and a paused download resumes with a
// range request. Raw TCP keeps its streams (a paused terminal is legitimate)
// until slots run short.
inline constexpr std::chrono::seconds kStallLimit{120};
inline constexpr std::uint64_t kStallBytes = 64 * 1024;
// How often the connection looks for stalled visitors: a limit's eighth, so
// a stall is seen within an eighth of the limit of its start.
inline constexpr std::chrono::seconds kSweepEvery{15};

class StreamSlots : public std::enable_shared_from_this<StreamSlots> {
 public:
  // `open_streams` counts the connection's streams as Yamux does.
  StreamSlots(std::function<std::size_t()> open_streams, inspector::SessionStats* stats);

  // A stream's place while its task serves it; leaving ends the watch.
  class Ticket {
   public:
    Ticket() = default;
    Ticket(std::shared_ptr<StreamSlots> slots, std::uint64_t id) : slots_(std::move(slots)), id_(id) {}
    Ticket(Ticket&& other) noexcept = default;
    Ticket& operator=(Ticket&&) = delete;
    Ticket(const Ticket&) = delete;
    ~Ticket();

   private:
    std::shared_ptr<StreamSlots> slots_;
    std::uint64_t id_ = 0;
  };

  // Watches `stream` of the visitor `address`; `stall_reset` lets a visitor
  // that stops reading be reset (HTTP) or not (raw TCP). Under slot pressure
  // makes room first.
  Ticket admit(mux::Stream stream, const std::string& address, bool stall_reset);
  // One look at every stream: progress seen, stalled visitors reset.
  void sweep();
  // The connection is gone: its count is no longer asked.
  void connection_ended();
  std::size_t watched() const;

 private:
  struct Entry {
    mux::Stream stream;
    std::string address;
    bool stall_reset = false;
    std::uint64_t reads = 0;
    std::uint64_t written = 0;
    std::uint64_t active_sweep = 0;    // the last sweep that saw it move
    std::uint64_t stalled_sweeps = 0;  // in a row, that found a write waiting
    std::uint64_t stall_start = 0;     // bytes written when the first of them looked
  };
  void leave(std::uint64_t id);
  void make_room(std::uint64_t newcomer);
  bool evict_one(std::uint64_t newcomer);
  void drop(std::map<std::uint64_t, Entry>::iterator it);

  std::function<std::size_t()> open_streams_;
  inspector::SessionStats* stats_;
  mutable std::mutex mutex_;
  std::map<std::uint64_t, Entry> entries_;  // by admission: the oldest first
  std::map<std::string, std::size_t> per_address_;
  std::uint64_t next_id_ = 1;
  std::uint64_t sweeps_ = 0;
};

}  // namespace orvantis::client
