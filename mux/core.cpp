// Local half of the core: stream operations and output queues.
#include <algorithm>
#include <array>
#include <limits>
#include <utility>

#include "mux/core.hpp"

namespace orvantis::mux {

namespace {

void append_header(std::vector<std::uint8_t>& out, const Header& h) {
  auto bytes = encode_header(h);
  out.insert(out.end(), bytes.begin(), bytes.end());
}

}  // namespace

Core::Core(Mode mode, Config config, CoreListener& listener)
    : mode_(mode), config_(std::move(config)), listener_(listener), next_id_(mode == Mode::client ? 1 : 2) {}

// Control frames have their own queue and no fixed order relative to queued data.
void Core::send_control(const Header& h) {
  append_header(control_out_, h);
  listener_.on_output();
}

// FIN and RST go through the data queue, so they follow the bytes already written on the stream.
void Core::send_in_order(const Header& h) {
  append_header(data_out_, h);
  listener_.on_output();
}

Result<std::shared_ptr<StreamState>> Core::open() {
  if (closed_) return error_.value_or(Error("yamux closed"));
  if (remote_go_away_) return Error("yamux: the peer sent GoAway and takes no new streams");
  if (streams_.size() >= config_.max_streams) return Error("yamux: too many streams");
  if (next_id_ > std::numeric_limits<std::uint32_t>::max() - 2) return Error("yamux: stream ids exhausted");
  auto stream = listener_.make_stream(next_id_, true);
  next_id_ += 2;
  streams_.emplace(stream->id, stream);
  total_window_ += stream->recv_limit;
  stream->epoch_start = stream->last_read = config_.now();
  send_control({FrameType::window_update, flag::syn, stream->id, 0});
  maybe_probe();
  return stream;
}

void Core::accept(StreamState& s) {
  if (closed_ || s.detached) return;
  send_control({FrameType::window_update, flag::ack, s.id, 0});
  maybe_probe();
}

Result<std::size_t> Core::writable(StreamState& s, std::size_t want) {
  if (s.reset) return Error("yamux: stream reset");
  if (s.local_fin) return Error("yamux: stream closed for writing");
  if (closed_) return error_.value_or(Error("yamux closed"));
  std::size_t room = config_.max_output > data_out_.size() ? config_.max_output - data_out_.size() : 0;
  std::size_t n = std::min({want, std::size_t{s.send_window}, room});
  if (n == 0 && room == 0 && want != 0) space_waiters_.push_back(s.weak_from_this());
  if (n == 0 && s.send_window == 0 && want != 0 && !s.waiting_window) {
    s.waiting_window = true;
    ++window_waits_;
  }
  if (n != 0) s.waiting_window = false;
  return n;
}

Result<std::size_t> Core::write(StreamState& s, std::span<const std::uint8_t> bytes) {
  auto allowed = writable(s, bytes.size());
  if (!allowed || *allowed == 0) return allowed;
  const std::size_t n = *allowed;
  for (std::size_t done = 0; done < n;) {
    std::size_t part = std::min(config_.split_size, n - done);
    append_header(data_out_, {FrameType::data, 0, s.id, static_cast<std::uint32_t>(part)});
    data_out_.insert(data_out_.end(), bytes.begin() + static_cast<std::ptrdiff_t>(done),
                     bytes.begin() + static_cast<std::ptrdiff_t>(done + part));
    done += part;
  }
  s.send_window -= static_cast<std::uint32_t>(n);
  listener_.on_output();
  return n;
}

Result<std::optional<std::size_t>> Core::write_from(StreamState& s, std::size_t want, const Fill& fill) {
  constexpr std::size_t kMaxFrames = 64;  // of one call: a piece list on the stack
  auto allowed = writable(s, std::min(want, kMaxFrames * config_.split_size));
  if (!allowed) return std::move(allowed).error();
  if (*allowed == 0) return std::optional<std::size_t>(0);
  const std::size_t n = *allowed, start = data_out_.size();
  const std::size_t frames = (n + config_.split_size - 1) / config_.split_size;
  data_out_.resize(start + frames * header_size + n);
  std::array<std::span<std::uint8_t>, kMaxFrames> pieces;
  for (std::size_t i = 0; i < frames; ++i) {
    const std::size_t part = std::min(config_.split_size, n - i * config_.split_size);
    pieces[i] = {data_out_.data() + start + i * (header_size + config_.split_size) + header_size, part};
  }
  const auto got = fill(std::span<const std::span<std::uint8_t>>(pieces.data(), frames));
  if (!got || *got == 0) {
    data_out_.resize(start);
    return std::optional<std::size_t>();
  }
  const std::size_t filled = std::min(*got, n);
  std::size_t left = filled, end = start;
  for (std::size_t i = 0; left != 0; ++i) {
    const std::size_t part = std::min(pieces[i].size(), left);
    encode_header({FrameType::data, 0, s.id, static_cast<std::uint32_t>(part)}, pieces[i].data() - header_size);
    end = static_cast<std::size_t>(pieces[i].data() - data_out_.data()) + part;
    left -= part;
  }
  data_out_.resize(end);
  s.send_window -= static_cast<std::uint32_t>(filled);
  listener_.on_output();
  return std::optional<std::size_t>(filled);
}

// A zero count means the peer has finished; an empty optional means nothing has arrived yet.
// Buffered bytes are checked first, so they are delivered before the end or a connection error is
// reported.
Result<std::optional<std::size_t>> Core::read(StreamState& s, std::span<std::uint8_t> out) {
  if (s.reset) return Error("yamux: stream reset");
  if (closed_ && !config_.read_after_close) return error_.value_or(Error("yamux closed"));
  if (!s.received.empty()) {
    std::size_t n = s.received.read(out);
    update_window(s);
    return std::optional<std::size_t>(n);
  }
  if (s.remote_fin) return std::optional<std::size_t>(0);
  if (closed_) return error_.value_or(Error("yamux closed"));
  return std::optional<std::size_t>();
}

// Hands over the whole buffer without copying. The bytes stay in s.taken and hold the window down
// until consumed() reports them processed.
Result<std::optional<ByteQueue>> Core::take(StreamState& s) {
  if (s.reset) return Error("yamux: stream reset");
  if (closed_ && !config_.read_after_close) return error_.value_or(Error("yamux closed"));
  if (!s.received.empty()) {
    s.taken += s.received.size();
    return std::optional<ByteQueue>(std::move(s.received));
  }
  if (s.remote_fin) return std::optional<ByteQueue>(ByteQueue{});
  if (closed_) return error_.value_or(Error("yamux closed"));
  return std::optional<ByteQueue>();
}

Result<std::optional<std::size_t>> Core::peek(StreamState& s, std::span<std::uint8_t> out, std::size_t seen) {
  if (s.reset) return Error("yamux: stream reset");
  if (closed_ && !config_.read_after_close) return error_.value_or(Error("yamux closed"));
  if (s.received.size() <= seen && !s.remote_fin) {
    if (closed_) return error_.value_or(Error("yamux closed"));
    return std::optional<std::size_t>();
  }
  std::size_t n = 0;
  s.received.for_each([&](std::span<const std::uint8_t> piece) {
    const std::size_t take = std::min(piece.size(), out.size() - n);
    std::copy_n(piece.begin(), take, out.begin() + static_cast<std::ptrdiff_t>(n));
    n += take;
  });
  return std::optional<std::size_t>(n);
}

void Core::consumed(StreamState& s, std::size_t n) {
  s.taken -= std::min(n, s.taken);
  update_window(s);
}

bool Core::park(StreamState& s, std::span<std::uint8_t> out) {
  // Bytes already buffered must be read first, or those put into `out` would overtake them. `out`
  // must stay valid until take_parked() or return_parked() releases it.
  if (!s.received.empty() || !s.parked.empty() || s.orphaned) return false;
  s.parked = out;
  s.parked_got = 0;
  return true;
}

std::size_t Core::take_parked(StreamState& s) {
  std::size_t got = s.parked_got;
  s.parked = {};
  // Cleared before update_window(), which would otherwise still count the delivered bytes as
  // buffered.
  s.parked_got = 0;
  if (got == 0 || s.reset || (closed_ && !config_.read_after_close)) return 0;
  update_window(s);
  return got;
}

void Core::return_parked(StreamState& s) {
  // Parking needs an empty buffer, so anything now in it arrived later and belongs behind these
  // bytes.
  s.received.prepend(s.parked.first(s.parked_got));
  s.parked = {};
  s.parked_got = 0;
}

Status Core::close_write(StreamState& s) {
  if (s.reset) return Error("yamux: stream reset");
  if (s.local_fin) return {};
  // Set before the early return, so later writes fail even when no FIN can be sent.
  s.local_fin = true;
  if (closed_ || s.detached) return {};
  send_in_order({FrameType::window_update, flag::fin, s.id, 0});
  // Both directions are finished, so the stream leaves the table; bytes already received stay
  // readable.
  if (s.remote_fin) detach(s);
  return {};
}

void Core::reset(StreamState& s) {
  if (s.reset || s.detached) return;
  s.reset = true;
  s.received.clear();
  if (!closed_) send_in_order({FrameType::window_update, flag::rst, s.id, 0});
  detach(s);
  // Wakes both sides so that a waiting reader or writer sees the reset.
  listener_.on_readable(s);
  listener_.on_writable(s);
}

void Core::release(StreamState& s) {
  // Graceful: finish our side, then wait for the peer's FIN while dropping its data.
  if (!s.local_fin && !s.reset) (void)close_write(s);
  // Already detached when the peer had finished too or the stream was reset: no more data is due.
  if (s.detached) return;
  s.orphaned = true;
  if (auto dropped = static_cast<std::uint32_t>(s.received.size()); dropped && !closed_) {
    s.received.clear();
    // The dropped bytes are granted back, or the peer could run out of window before reaching its
    // FIN.
    s.recv_credit += dropped;
    send_control({FrameType::window_update, 0, s.id, dropped});
  }
}

void Core::ping(std::uint32_t opaque) {
  if (closed_) return;
  const platform::Clock::TimePoint sent = config_.now();
  pings_out_.emplace_back(opaque, sent);
  if (pings_out_.size() > max_pings_timed) pings_out_.erase(pings_out_.begin());
  send_control({FrameType::ping, flag::syn, 0, opaque});
}

void Core::go_away(GoAwayCode code) {
  if (closed_) return;
  // Streams already open carry on; unlike violation(), this does not shut the connection down.
  local_go_away_ = true;
  send_control({FrameType::go_away, 0, 0, static_cast<std::uint32_t>(code)});
}

void Core::take_output(std::vector<std::uint8_t>& control, std::vector<std::uint8_t>& data) {
  // The caller's vectors become the new queues, so pass them in empty; their capacity is reused.
  control.swap(control_out_);
  data.swap(data_out_);
  // Moved out first because a woken writer may call write() and register again.
  auto waiters = std::move(space_waiters_);
  space_waiters_.clear();
  for (auto& w : waiters)
    if (auto s = w.lock()) listener_.on_writable(*s);
}

void Core::detach(StreamState& s) {
  if (s.detached) return;
  set_limit(s, initial_window);
  s.detached = true;
  total_window_ -= s.recv_limit;
  streams_.erase(s.id);
}

void Core::violation(const char* what) {
  if (closed_) return;
  // Queued before the shutdown, so the frame is already in the output when on_closed() runs.
  send_control({FrameType::go_away, 0, 0, static_cast<std::uint32_t>(GoAwayCode::protocol_error)});
  shut_down(Error(std::string("yamux protocol error: ") + what));
}

void Core::shut_down(Error why) {
  // The first reason is kept; later ones are ignored.
  if (closed_) return;
  closed_ = true;
  error_ = std::move(why);
  close_all();
}

void Core::close_all() {
  auto streams = std::move(streams_);
  streams_.clear();
  for (auto& [id, s] : streams) {
    s->detached = true;
    listener_.on_readable(*s);
    listener_.on_writable(*s);
  }
  total_window_ = 0;
  grown_bytes_ = 0;
  grown_streams_ = 0;
  target_.reset();
  listener_.on_closed();
}

}  // namespace orvantis::mux
