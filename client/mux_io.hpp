#pragma once
// Frames over a multiplexed stream: an adapter that lets proto's FrameReader
// read from it, and a frame writer.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>

#include <tuple>

#include "mux/session.hpp"
#include "proto/frame_error.hpp"
#include "proto/frame_io.hpp"
#include "proto/codec.hpp"
#include "proto/control.hpp"
#include "proto/stream_header.hpp"

namespace orvantis::client {

class MuxReadAdapter {
 public:
  explicit MuxReadAdapter(mux::Stream stream) : stream_(std::move(stream)) {}

  // Shaped for FrameReader: `co_await s.async_read_some(buf, as_tuple(use_awaitable))`.
  template <class Token>
  boost::asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> async_read_some(
      boost::asio::mutable_buffer buf, Token) {
    auto got = co_await stream_.read_some({static_cast<std::uint8_t*>(buf.data()), buf.size()});
    if (!got) {
      // A read that lost a race says so, and the frame reader keeps its place;
      // any other failure means the stream or its connection is gone.
      auto cancel = co_await boost::asio::this_coro::cancellation_state;
      const bool cancelled = cancel.cancelled() != boost::asio::cancellation_type::none;
      co_return std::tuple{boost::system::error_code(cancelled ? boost::asio::error::operation_aborted
                                                               : boost::asio::error::connection_reset),
                           std::size_t{0}};
    }
    if (*got == 0 && buf.size() != 0)
      co_return std::tuple{boost::system::error_code(boost::asio::error::eof), std::size_t{0}};
    co_return std::tuple{boost::system::error_code{}, *got};
  }

  mux::Stream& stream() { return stream_; }

 private:
  mux::Stream stream_;
};

// Encodes `record` and writes it as one frame.
template <class Record>
boost::asio::awaitable<proto::FrameStatus> write_mux_frame(mux::Stream& stream, const Record& record) {
  auto payload = proto::encode(record);
  if (!payload) co_return proto::FrameError::codec(payload.error());
  if (payload->size() > proto::MAX_FRAME_LEN) co_return proto::FrameError::too_large(payload->size());
  const proto::Bytes frame = proto::framed(*payload);
  auto written = co_await stream.write_all(frame);
  if (!written) co_return proto::FrameError::io(proto::IoErrorKind::Other, written.error().message());
  co_return proto::FrameStatus{};
}

}  // namespace orvantis::client
