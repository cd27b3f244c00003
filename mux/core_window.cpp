// Receive-window tuning and the round trip it is measured against.
//
// A stream's window grows (doubling, up to the stream maximum) when the peer
// sends at more than half the rate the window allows, i.e. the window and not
// the path limits the stream, and the reader keeps up. Growth above the
// initial windows comes from one budget per connection, shared fairly: a
// stream that wants to grow past the budget takes it back from streams that
// stalled (holding data their reader left alone) and from streams above the
// fair share.
#include <algorithm>

#include "mux/core.hpp"

namespace orvantis::mux {

namespace {
// Ids of the core's own pings; those asked for by the session count up from 0.
constexpr std::uint32_t probe_flag = 0x80000000u;

double seconds(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

// How much of the window the reader must pass on before an update. Half for
// small windows (fewer frames). A large window gets updates every eighth: with
// updates at half, each one lets the peer send one burst of half the window,
// which the next update answers a round trip later, so only half the window
// is ever in flight (measured at 100 ms: 77 MB/s with 16 MiB windows).
std::uint64_t update_threshold(std::uint32_t limit) { return limit > 4 * initial_window ? limit / 8 : limit / 2; }
}  // namespace

std::uint64_t Core::buffered(const StreamState& s) const {
  std::uint64_t held = s.received.size() + s.parked_got + s.taken;
  // Bytes of a data frame still arriving were already taken from the credit.
  if (target_.get() == &s && input_ == Input::payload) held += remaining_;
  return held;
}

// Grants the peer more credit once enough of the window is used.
void Core::update_window(StreamState& s) {
  if (s.detached || s.remote_fin || closed_) return;
  const auto now = config_.now();
  // The reader just took data, which it had left alone since last_read.
  if (s.recv_limit > initial_window && now - s.last_read >= stall_time()) {
    set_limit(s, initial_window);  // it stalled: start over when it reads again
    s.epoch_start = now;
  }
  s.last_read = now;
  const std::uint64_t held = buffered(s);
  if (held == 0) s.drained = true;
  if (held + s.recv_credit >= s.recv_limit) return;
  const std::uint64_t used = s.recv_limit - held - s.recv_credit;
  if (used < update_threshold(s.recv_limit)) return;
  if (should_grow(s, held, used, now)) grow(s, now);
  s.epoch_start = now;
  s.drained = held == 0;
  auto delta = static_cast<std::uint32_t>(s.recv_limit - held - s.recv_credit);
  s.recv_credit += delta;
  send_control({FrameType::window_update, 0, s.id, delta});
  maybe_probe();
}

// A reader that keeps its buffer empty always may grow. Otherwise the bytes
// since the last update must have come at more than half the rate the window
// allows (window / round trip: the peer was waiting for credit), and the
// reader must have caught up at some point since the last update: data comes
// in bursts of a window, so what is unread at one moment says little, but a
// reader that is itself the bottleneck never empties its buffer, and keeps the
// smaller window, which holds less memory and stays in cache.
bool Core::should_grow(const StreamState& s, std::uint64_t held, std::uint64_t used,
                       platform::Clock::TimePoint now) const {
  if (s.recv_limit >= config_.stream_window_max) return false;
  if (held == 0) return true;
  if (!srtt_ || !s.drained) return false;
  const double elapsed = seconds(now - s.epoch_start);
  return elapsed * static_cast<double>(s.recv_limit) < 2 * seconds(*srtt_) * static_cast<double>(used);
}

void Core::grow(StreamState& s, platform::Clock::TimePoint now) {
  const std::uint64_t sharers = grown_streams_ + (s.recv_limit > initial_window ? 0 : 1);
  const std::uint64_t share = config_.window_budget / sharers;
  const std::uint64_t wanted =
      std::min<std::uint64_t>({2ull * s.recv_limit, config_.stream_window_max, initial_window + share});
  if (wanted <= s.recv_limit) return;
  if (grown_bytes_ + (wanted - s.recv_limit) > config_.window_budget) shrink_others(s, share, now);
  const std::uint64_t budget_room = config_.window_budget - std::min(config_.window_budget, grown_bytes_);
  const std::uint64_t connection_room = config_.connection_window - std::min(config_.connection_window, total_window_);
  const std::uint64_t target = std::min({wanted, s.recv_limit + budget_room, s.recv_limit + connection_room});
  if (target > s.recv_limit) set_limit(s, static_cast<std::uint32_t>(target));
}

void Core::shrink_others(const StreamState& growing, std::uint64_t share, platform::Clock::TimePoint now) {
  const auto stalled_for = stall_time();
  const auto fair = static_cast<std::uint32_t>(std::min<std::uint64_t>(initial_window + share, UINT32_MAX));
  for (auto& [id, other] : streams_) {
    if (other.get() == &growing || other->recv_limit <= initial_window) continue;
    if (buffered(*other) > 0 && now - other->last_read >= stalled_for) set_limit(*other, initial_window);
    else if (other->recv_limit > fair) set_limit(*other, fair);
  }
}

// Credit already granted stays granted: a smaller limit only holds back the
// next window updates until the stream is below it.
void Core::set_limit(StreamState& s, std::uint32_t limit) {
  if (s.detached || limit == s.recv_limit) return;
  const bool was_grown = s.recv_limit > initial_window;
  const bool is_grown = limit > initial_window;
  total_window_ = total_window_ - s.recv_limit + limit;
  grown_bytes_ =
      grown_bytes_ - (was_grown ? s.recv_limit - initial_window : 0) + (is_grown ? limit - initial_window : 0);
  if (was_grown != is_grown) is_grown ? ++grown_streams_ : --grown_streams_;
  s.recv_limit = limit;
}

std::chrono::nanoseconds Core::stall_time() const {
  const std::chrono::nanoseconds floor = config_.stall_after;
  return srtt_ ? std::max(floor, 2 * *srtt_) : floor;
}

// While data flows, one ping of our own per interval follows the round trip.
void Core::maybe_probe() {
  if (closed_ || config_.rtt_probe_interval.count() <= 0) return;
  const platform::Clock::TimePoint now = config_.now();
  if (probed_ && now - last_probe_ < config_.rtt_probe_interval) return;
  probed_ = true;
  last_probe_ = now;
  ping(probe_flag | (next_probe_++ & ~probe_flag));
}

void Core::on_ping_answer(std::uint32_t opaque) {
  auto it = std::find_if(pings_out_.begin(), pings_out_.end(), [&](const auto& p) { return p.first == opaque; });
  if (it != pings_out_.end()) {
    const std::chrono::nanoseconds sample = config_.now() - it->second;
    srtt_ = srtt_ ? (7 * *srtt_ + sample) / 8 : sample;
    pings_out_.erase(it);
  }
  if (!(opaque & probe_flag)) listener_.on_pong(opaque);
}

}  // namespace orvantis::mux
