#pragma once
// Frames over a multiplexed stream: a read adapter so proto's FrameReader can
// use it, and a writer that sends each frame in one piece.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>

#include <tuple>

#include "mux/session.hpp"
#include "proto/codec.hpp"
#include "proto/frame_error.hpp"
#include "proto/frame_io.hpp"

namespace orvantis::dev_edge {

class MuxReader {
 public:
  explicit MuxReader(mux::Stream stream) : stream_(std::move(stream)) {}

  template <class Token>
  boost::asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> async_read_some(
      boost::asio::mutable_buffer buf, Token) {
    auto got = co_await stream_.read_some({static_cast<std::uint8_t*>(buf.data()), buf.size()});
    if (!got) co_return std::tuple{boost::system::error_code(boost::asio::error::connection_reset), std::size_t{0}};
    if (*got == 0) co_return std::tuple{boost::system::error_code(boost::asio::error::eof), std::size_t{0}};
    co_return std::tuple{boost::system::error_code{}, *got};
  }

 private:
  mux::Stream stream_;
};

inline proto::Bytes frame_of_payload(proto::ByteSpan payload) { return proto::framed(payload); }

// Length prefix and payload in one buffer.
template <class Record>
Result<proto::Bytes> frame_bytes(const Record& record) {
  auto payload = proto::encode(record);
  if (!payload) return Error("record does not encode");
  if (payload->size() > proto::MAX_FRAME_LEN) return Error("record too large for a frame");
  return frame_of_payload(*payload);
}

template <class Record>
boost::asio::awaitable<Status> write_record(mux::Stream& stream, const Record& record) {
  auto frame = frame_bytes(record);
  if (!frame) co_return frame.error();
  co_return co_await stream.write_all(*frame);
}

}  // namespace orvantis::dev_edge
