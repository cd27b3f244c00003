// Input half of the core: parsing frames and applying them to streams.
#include <algorithm>
#include <cstring>
#include <limits>

#include "mux/core.hpp"

namespace orvantis::mux {

// Takes input in chunks of any size; a header or payload cut by the end of a chunk resumes on the
// next call, since input_, header_len_ and remaining_ outlive it. The result can be less than
// in.size() when input is paused or the connection closes, and the caller must offer the unread
// tail again.
std::size_t Core::feed(std::span<const std::uint8_t> in) {
  std::size_t used = 0;
  while (used < in.size() && !closed_) {
    auto rest = in.subspan(used);
    if (input_ == Input::header) {
      // Pausing between frames bounds what a peer that never reads can make us queue.
      if (header_len_ == 0 && input_paused()) break;
      // Given 5 bytes and then 20, the first call stores 5 and the second takes 7 to complete the
      // 12, leaving 13 for the payload or the next header.
      std::size_t n = std::min(rest.size(), header_size - header_len_);
      std::copy_n(rest.begin(), n, header_buf_.begin() + static_cast<std::ptrdiff_t>(header_len_));
      header_len_ += n;
      used += n;
      if (header_len_ < header_size) continue;
      header_len_ = 0;
      auto parsed = parse_header(header_buf_);
      if (!parsed.header) {
        violation(parsed.error == HeaderError::bad_version ? "bad version" : "bad frame type");
        break;
      }
      on_header(*parsed.header);
      continue;
    }
    std::size_t n = std::min<std::size_t>(rest.size(), remaining_);
    if (input_ == Input::payload) deliver(*target_, rest.first(n), remaining_ - n);
    remaining_ -= static_cast<std::uint32_t>(n);
    used += n;
    if (remaining_ == 0) finish_payload();
  }
  return used;
}

void Core::deliver(StreamState& s, std::span<const std::uint8_t> bytes, std::size_t more) {
  // A reader with nothing pending is not behind: its stall clock starts now.
  if (s.received.empty() && s.taken == 0 && s.parked_got == 0) s.last_read = config_.now();
  // The lent buffer is filled only while the queue is empty; otherwise newer bytes would overtake
  // older ones. With 100 bytes of room and 150 arriving, 100 land in the buffer and 50 go to the
  // queue.
  if (s.received.empty() && s.parked_got < s.parked.size()) {
    std::size_t n = std::min(bytes.size(), s.parked.size() - s.parked_got);
    std::memcpy(s.parked.data() + s.parked_got, bytes.data(), n);
    s.parked_got += n;
    bytes = bytes.subspan(n);
  }
  if (!bytes.empty()) s.received.append(bytes, more);
  listener_.on_readable(s);
}

void Core::on_header(const Header& h) {
  switch (h.type) {
    case FrameType::ping:
      // The opaque value goes back unchanged, because the sender matches the answer to its ping by
      // it.
      if (h.has(flag::syn)) send_control({FrameType::ping, flag::ack, 0, h.length});
      else if (h.has(flag::ack)) on_ping_answer(h.length);
      return;
    case FrameType::go_away: on_go_away(h); return;
    default: on_stream_frame(h);
  }
}

void Core::on_go_away(const Header& h) {
  if (h.length == static_cast<std::uint32_t>(GoAwayCode::normal)) {
    remote_go_away_ = true;
    return;
  }
  const char* why = h.length == static_cast<std::uint32_t>(GoAwayCode::protocol_error)
                        ? "yamux: the peer reported a protocol error"
                        : "yamux: the peer ended the connection with an error";
  shut_down(Error(why));
}

void Core::on_stream_frame(const Header& h) {
  bool is_data = h.type == FrameType::data;
  // A refused SYN may still have its payload on the way; unless that is skipped, those bytes would
  // be parsed as the next header.
  if (h.has(flag::syn) && !on_syn(h)) {
    if (!closed_ && is_data) skip(h.length);
    return;
  }
  auto it = streams_.find(h.stream_id);
  if (it == streams_.end()) {  // unknown or finished stream: ignored
    if (is_data) skip(h.length);
    return;
  }
  // A copy, not a reference into the table: the close flags below can detach the stream while it
  // is still in use.
  auto stream = it->second;
  if (!is_data) {
    // Added in 64 bits, as a 32-bit sum would wrap: 262144 + 4294967295 would come out as 262143
    // and pass.
    if (std::uint64_t{stream->send_window} + h.length > std::numeric_limits<std::uint32_t>::max()) {
      violation("send window overflow");
      return;
    }
    stream->send_window += h.length;
    if (h.length) listener_.on_writable(*stream);
    apply_close_flags(*stream, h.flags);
    return;
  }
  // The whole frame is checked and charged on its header, before any payload arrives. buffered()
  // adds remaining_ to make up for bytes charged but not yet here.
  if (h.length > stream->recv_credit) {
    violation("receive window exceeded");
    return;
  }
  stream->recv_credit -= h.length;
  current_ = h;
  remaining_ = h.length;
  target_ = std::move(stream);
  // Even when skipping, target_ stays set, so finish_payload can credit an orphaned stream and
  // apply the frame's flags.
  input_ = (target_->orphaned || target_->remote_fin) ? Input::skip : Input::payload;
  // A bare FIN has no payload to trigger this in feed, and would otherwise sit unapplied until the
  // peer sent something more.
  if (remaining_ == 0) finish_payload();
}

bool Core::on_syn(const Header& h) {
  // Clients open odd ids and servers even ones, so in server mode a SYN for stream 3 passes and
  // one for stream 4 is a violation.
  bool peer_parity = (h.stream_id % 2 == 1) == (mode_ == Mode::server);
  if (h.stream_id == 0 || !peer_parity) {
    violation("SYN with a stream id of the wrong side");
    return false;
  }
  if (streams_.contains(h.stream_id)) {
    violation("duplicate SYN");
    return false;
  }
  // Being over the limit is no protocol error: only this stream is refused, with an RST, and the
  // connection goes on.
  if (local_go_away_ || streams_.size() >= config_.max_streams) {
    send_control({FrameType::window_update, flag::rst, h.stream_id, 0});
    return false;
  }
  auto stream = listener_.make_stream(h.stream_id, false);
  streams_.emplace(h.stream_id, stream);
  total_window_ += stream->recv_limit;
  stream->epoch_start = stream->last_read = config_.now();
  if (!listener_.on_inbound(stream)) {
    detach(*stream);
    send_control({FrameType::window_update, flag::rst, h.stream_id, 0});
    return false;
  }
  return true;
}

void Core::skip(std::uint32_t length) {
  // With no target, finish_payload returns before it looks at current_, which still describes an
  // earlier frame.
  target_.reset();
  remaining_ = length;
  input_ = length ? Input::skip : Input::header;
}

void Core::finish_payload() {
  input_ = Input::header;
  auto stream = std::move(target_);
  if (!stream) return;
  if (stream->orphaned && current_.length && !stream->detached) {
    // Dropped bytes are credited back so the peer can still reach its FIN.
    stream->recv_credit += current_.length;
    send_control({FrameType::window_update, 0, stream->id, current_.length});
  }
  apply_close_flags(*stream, current_.flags);
}

// Runs after the frame's payload, so data sent along with a FIN is delivered first. RST wins over
// FIN, and a repeated FIN changes nothing. The stream leaves the table on RST or once both sides
// have finished; both reader and writer are then woken to see the new state.
void Core::apply_close_flags(StreamState& s, std::uint16_t flags) {
  if (s.detached) return;
  if (flags & flag::rst) {
    s.reset = true;
    detach(s);
  } else if ((flags & flag::fin) && !s.remote_fin) {
    s.remote_fin = true;
    if (s.local_fin) detach(s);
  } else {
    return;
  }
  listener_.on_readable(s);
  listener_.on_writable(s);
}

}  // namespace orvantis::mux
