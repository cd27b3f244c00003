#pragma once
// Frames over any Asio byte stream: a 4-byte big-endian length, then one
// encoded record. Include only where the I/O happens.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "proto/codec.hpp"
#include "proto/control.hpp"
#include "proto/frame_error.hpp"
#include "proto/stream_header.hpp"
#include "platform/no_throw.hpp"

namespace orvantis::proto {

namespace frame_detail {

inline FrameError io_error(const boost::system::error_code& ec) {
  if (ec == boost::asio::error::eof) return FrameError::unexpected_eof();
  if (ec == boost::asio::error::operation_aborted) {
    return FrameError::io(IoErrorKind::Cancelled, ec.message());
  }
  return FrameError::io(IoErrorKind::Other, ec.message());
}

inline std::array<std::uint8_t, 4> length_prefix(std::uint32_t length) {
  return {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
          static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
}

}  // namespace frame_detail

// The length prefix and the payload in one buffer, as one frame goes on the
// wire (the caller keeps the payload within MAX_FRAME_LEN).
inline Bytes framed(ByteSpan payload) {
  const auto n = static_cast<std::uint32_t>(payload.size());
  Bytes frame;
  frame.reserve(4 + payload.size());
  // Byte by byte: GCC 12 at -O3 reports a false bounds error for a copied prefix.
  for (int shift : {24, 16, 8, 0}) frame.push_back(static_cast<std::uint8_t>(n >> shift));
  frame.insert(frame.end(), payload.begin(), payload.end());
  return frame;
}

// Writes one record as a frame. Nothing is written when the record does not
// encode or its encoding is larger than MAX_FRAME_LEN. Pass a named record:
// GCC 12 can destroy a non-trivial temporary inside a co_await twice.
template <class Stream, class Record>
boost::asio::awaitable<FrameStatus> write_frame(Stream& stream, const Record& record) {
  namespace asio = boost::asio;
  CodecResult<Bytes> payload = encode(record);
  if (!payload) co_return FrameError::codec(payload.error());
  if (payload->size() > MAX_FRAME_LEN) co_return FrameError::too_large(payload->size());

  auto prefix = frame_detail::length_prefix(static_cast<std::uint32_t>(payload->size()));
  std::array<asio::const_buffer, 2> frame{asio::buffer(prefix), asio::buffer(*payload)};
  auto [ec, written] = co_await asio::async_write(stream, frame, platform::kNoThrow);
  if (ec) co_return frame_detail::io_error(ec);
  if (written < prefix.size() + payload->size()) co_return FrameError::write_zero();

  // Sockets write through; streams that buffer (such as a multiplexed stream)
  // may offer a flush.
  if constexpr (requires { stream.async_flush(platform::kNoThrow); }) {
    auto [flush_ec] = co_await stream.async_flush(platform::kNoThrow);
    if (flush_ec) co_return frame_detail::io_error(flush_ec);
  }
  co_return FrameStatus{};
}

// Reads frames from one stream and keeps a partly received frame across
// cancelled waits, so it can race with other events:
//   co_await (reader.read<ControlMessage>(stream) || timer.async_wait(use_awaitable))
// A cancelled read returns an error with cancelled() set and resumes where it
// stopped on the next call; a frame that completes after its wait was
// cancelled is returned by the next call. After any other I/O error or an oversized length
// the stream is out of step, and every later call returns that same error.
class FrameReader {
 public:
  template <class Record, class Stream>
  boost::asio::awaitable<FrameResult<Record>> read(Stream& stream) {
    if (broken_) co_return *broken_;
    if (auto error = co_await fill(stream, prefix_.data(), prefix_.size(), prefix_got_)) {
      co_return fail(*error);
    }
    if (!sized_) {
      std::uint32_t length = (std::uint32_t{prefix_[0]} << 24) | (std::uint32_t{prefix_[1]} << 16) |
                             (std::uint32_t{prefix_[2]} << 8) | std::uint32_t{prefix_[3]};
      if (length > MAX_FRAME_LEN) co_return fail(FrameError::too_large(length));
      payload_.assign(length, 0);
      sized_ = true;
    }
    if (auto error = co_await fill(stream, payload_.data(), payload_.size(), payload_got_)) {
      co_return fail(*error);
    }
    // The last bytes may arrive just after another event won the race; the
    // caller would then drop this result, so the frame waits for the next call.
    auto cancel_state = co_await boost::asio::this_coro::cancellation_state;
    if (cancel_state.cancelled() != boost::asio::cancellation_type::none) {
      co_return FrameError::io(IoErrorKind::Cancelled, "frame complete after the wait was cancelled");
    }
    CodecResult<Record> record = RecordCodec<Record>::decode(payload_);
    reset();
    if (!record) co_return FrameError::codec(record.error());
    co_return std::move(record).value();
  }

  // Some bytes of the next frame have arrived but not all of them.
  bool in_progress() const { return prefix_got_ > 0; }

 private:
  // Each chunk is counted as soon as it arrives, before anything can cancel
  // the next read.
  template <class Stream>
  boost::asio::awaitable<std::optional<FrameError>> fill(Stream& stream, std::uint8_t* data, std::size_t size,
                                                         std::size_t& got) {
    namespace asio = boost::asio;
    while (got < size) {
      auto [ec, n] = co_await stream.async_read_some(asio::buffer(data + got, size - got), platform::kNoThrow);
      got += n;
      if (ec) co_return frame_detail::io_error(ec);
      if (n == 0) co_return FrameError::unexpected_eof();
    }
    co_return std::nullopt;
  }

  FrameError fail(FrameError error) {
    if (!error.cancelled()) broken_ = error;
    return error;
  }

  void reset() {
    prefix_got_ = 0;
    sized_ = false;
    payload_.clear();
    payload_got_ = 0;
  }

  std::array<std::uint8_t, 4> prefix_{};
  std::size_t prefix_got_ = 0;
  bool sized_ = false;
  Bytes payload_;
  std::size_t payload_got_ = 0;
  std::optional<FrameError> broken_;
};

// One frame from a stream that nothing else waits on. A cancelled read_frame
// loses the bytes it had taken; where a read races with other events, keep a
// FrameReader instead.
template <class Record, class Stream>
boost::asio::awaitable<FrameResult<Record>> read_frame(Stream& stream) {
  FrameReader reader;
  co_return co_await reader.read<Record>(stream);
}

}  // namespace orvantis::proto
