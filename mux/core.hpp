#pragma once
// The Yamux connection as plain state: bytes in, frames out, no I/O. The Asio
// session wraps it with a mutex; the fuzz target drives it directly.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "mux/byte_queue.hpp"
#include "mux/config.hpp"
#include "mux/frame.hpp"
#include "platform/error.hpp"

namespace orvantis::mux {

struct StreamState : std::enable_shared_from_this<StreamState> {
  StreamState(std::uint32_t stream_id, bool is_outbound) : id(stream_id), outbound(is_outbound) {}
  virtual ~StreamState() = default;

  std::uint32_t id;
  bool outbound;
  std::uint32_t send_window = initial_window;
  std::uint32_t recv_credit = initial_window;  // bytes the peer may still send
  std::uint32_t recv_limit = initial_window;   // window target; grows for fast readers
  ByteQueue received;
  // The buffer of a reader waiting on an empty queue: arriving data lands in
  // it directly, one copy fewer than through the queue.
  std::span<std::uint8_t> parked;
  std::size_t parked_got = 0;
  // Handed to the reader by take() and not yet passed on: still held against
  // the window, so a slow local writer keeps the window small.
  std::size_t taken = 0;
  // Window tuning: when the current measure began, and when the reader last
  // took anything or was last found with nothing pending (a stream holding
  // data long past that is stalled).
  platform::Clock::TimePoint epoch_start{};
  platform::Clock::TimePoint last_read{};
  bool drained = false;         // the reader caught up since the last window update
  bool waiting_window = false;  // a write found the send window empty
  bool local_fin = false;
  bool remote_fin = false;
  bool reset = false;
  bool orphaned = false;  // no handle left; incoming data is dropped
  bool detached = false;  // no longer in the connection's stream table
};

// Callbacks from the core; they run inside core calls and must not call back in.
class CoreListener {
 public:
  virtual ~CoreListener() = default;
  virtual std::shared_ptr<StreamState> make_stream(std::uint32_t id, bool outbound) {
    return std::make_shared<StreamState>(id, outbound);
  }
  // A peer opened a stream; false refuses it (it is reset at once).
  virtual bool on_inbound(const std::shared_ptr<StreamState>&) { return true; }
  virtual void on_readable(StreamState&) {}
  virtual void on_writable(StreamState&) {}
  virtual void on_output() {}
  virtual void on_pong(std::uint32_t) {}
  virtual void on_closed() {}
};

class Core {
 public:
  Core(Mode mode, Config config, CoreListener& listener);

  // Input. Returns how many bytes were consumed; stops early at a frame
  // boundary while too many control frames wait to be sent, or once closed.
  std::size_t feed(std::span<const std::uint8_t> bytes);
  bool input_paused() const { return control_out_.size() >= config_.max_control_output; }

  // Local operations.
  Result<std::shared_ptr<StreamState>> open();
  void accept(StreamState& s);  // acknowledges an inbound stream
  // Queues up to the send window and the output limit; 0 means wait.
  Result<std::size_t> write(StreamState& s, std::span<const std::uint8_t> bytes);
  // The same for up to `want` bytes that `fill` writes in place (no copy);
  // 0 means wait, nullopt that `fill` gave nothing (nothing is queued).
  Result<std::optional<std::size_t>> write_from(StreamState& s, std::size_t want, const Fill& fill);
  // nullopt means wait; 0 means the peer finished sending.
  Result<std::optional<std::size_t>> read(StreamState& s, std::span<std::uint8_t> out);
  // Lends a waiting reader's buffer; only taken while the queue is empty and
  // no other buffer is lent. False means the reader waits without one.
  bool park(StreamState& s, std::span<std::uint8_t> out);
  // Moves everything queued to the reader without copying: nullopt means
  // wait; an empty queue means the peer finished sending. The bytes count
  // against the window until the reader reports them with consumed().
  Result<std::optional<ByteQueue>> take(StreamState& s);
  // Copies what is queued without taking it, once more than `seen` bytes are
  // there (nullopt: wait); fewer when the peer finished sending.
  Result<std::optional<std::size_t>> peek(StreamState& s, std::span<std::uint8_t> out, std::size_t seen);
  void consumed(StreamState& s, std::size_t n);
  // Ends the loan. take_parked gives the reader what landed (0 where read
  // would fail); return_parked puts it back in front of the queue, for a
  // reader that leaves without it.
  std::size_t take_parked(StreamState& s);
  void return_parked(StreamState& s);
  Status close_write(StreamState& s);
  void reset(StreamState& s);
  void release(StreamState& s);  // the last handle is gone
  void ping(std::uint32_t opaque);
  void go_away(GoAwayCode code);
  void shut_down(Error why);  // local close or loss of the transport

  // Output: swaps the pending bytes into the given (emptied) buffers.
  bool has_output() const { return !control_out_.empty() || !data_out_.empty(); }
  std::size_t output_size() const { return control_out_.size() + data_out_.size(); }
  void take_output(std::vector<std::uint8_t>& control, std::vector<std::uint8_t>& data);

  bool closed() const { return closed_; }
  const std::optional<Error>& error() const { return error_; }
  bool remote_go_away() const { return remote_go_away_; }
  std::size_t stream_count() const { return streams_.size(); }
  std::uint64_t total_window() const { return total_window_; }
  // Receive windows above the initial size, against the budget.
  std::uint64_t grown_window() const { return grown_bytes_; }
  // Smoothed round trip of the pings answered so far; nullopt before the first.
  std::optional<std::chrono::nanoseconds> rtt() const { return srtt_; }
  // Writes that found the peer's window for their stream used up.
  std::uint64_t window_waits() const { return window_waits_; }

 private:
  enum class Input { header, payload, skip };

  void on_header(const Header& h);
  void on_stream_frame(const Header& h);
  bool on_syn(const Header& h);
  void on_go_away(const Header& h);
  void finish_payload();
  // Payload bytes for a stream; `more` of the frame are still to come.
  void deliver(StreamState& s, std::span<const std::uint8_t> bytes, std::size_t more);
  void apply_close_flags(StreamState& s, std::uint16_t flags);
  void update_window(StreamState& s);
  std::uint64_t buffered(const StreamState& s) const;
  bool should_grow(const StreamState& s, std::uint64_t buffered, std::uint64_t used,
                   platform::Clock::TimePoint now) const;
  void grow(StreamState& s, platform::Clock::TimePoint now);
  void set_limit(StreamState& s, std::uint32_t limit);
  void shrink_others(const StreamState& growing, std::uint64_t share, platform::Clock::TimePoint now);
  std::chrono::nanoseconds stall_time() const;
  void maybe_probe();
  void on_ping_answer(std::uint32_t opaque);
  void detach(StreamState& s);
  void violation(const char* what);
  void close_all();
  void send_control(const Header& h);
  void send_in_order(const Header& h);
  void skip(std::uint32_t length);
  // What a write of `want` bytes may queue now; 0 registers the stream to
  // wait for room when the output is full.
  Result<std::size_t> writable(StreamState& s, std::size_t want);

  Mode mode_;
  Config config_;
  CoreListener& listener_;
  std::unordered_map<std::uint32_t, std::shared_ptr<StreamState>> streams_;
  std::uint32_t next_id_;
  std::uint64_t total_window_ = 0;
  std::uint64_t grown_bytes_ = 0;  // sum of recv_limit - initial_window
  std::size_t grown_streams_ = 0;  // streams with recv_limit > initial_window
  std::uint64_t window_waits_ = 0;

  // Pings in flight by opaque value, for the round trip; bounded.
  static constexpr std::size_t max_pings_timed = 16;
  std::vector<std::pair<std::uint32_t, platform::Clock::TimePoint>> pings_out_;
  std::optional<std::chrono::nanoseconds> srtt_;
  bool probed_ = false;
  platform::Clock::TimePoint last_probe_{};
  std::uint32_t next_probe_ = 0;

  Input input_ = Input::header;
  HeaderBytes header_buf_{};
  std::size_t header_len_ = 0;
  Header current_;
  std::uint32_t remaining_ = 0;
  std::shared_ptr<StreamState> target_;

  std::vector<std::uint8_t> control_out_;  // window updates, pings, refusals
  std::vector<std::uint8_t> data_out_;     // data with its FIN/RST, in order
  std::vector<std::weak_ptr<StreamState>> space_waiters_;

  bool closed_ = false;
  bool local_go_away_ = false;
  bool remote_go_away_ = false;
  std::optional<Error> error_;
};

}  // namespace orvantis::mux
