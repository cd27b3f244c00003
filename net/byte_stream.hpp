#pragma once
// The transport under a Yamux connection: any Asio byte stream (TCP, TLS),
// behind one small interface so the session is not a template.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <limits>
#include <memory>
#include <utility>
#include "platform/no_throw.hpp"

namespace orvantis::net {

using IoResult = std::pair<boost::system::error_code, std::size_t>;

// A completion condition for async_write: everything left in one system call,
// as much as the socket takes. Asio's own conditions stop each call at 64 KiB,
// which costs a trip through the event loop per 64 KiB of a large batch.
struct transfer_whole_batch {
  std::size_t operator()(const boost::system::error_code& ec, std::size_t) const {
    return ec ? 0 : std::numeric_limits<std::size_t>::max();
  }
};

class ByteStream {
 public:
  virtual ~ByteStream() = default;
  virtual boost::asio::any_io_executor executor() = 0;
  virtual boost::asio::awaitable<IoResult> read_some(boost::asio::mutable_buffer buf) = 0;
  // Writes both buffers completely, in order.
  virtual boost::asio::awaitable<IoResult> write(std::array<boost::asio::const_buffer, 2> bufs) = 0;
  // Ends the transport; pending operations complete with an error.
  virtual void close() = 0;
};

template <class AsyncStream>
class AsioByteStream final : public ByteStream {
 public:
  explicit AsioByteStream(AsyncStream stream) : stream_(std::move(stream)) {}

  boost::asio::any_io_executor executor() override { return stream_.get_executor(); }

  boost::asio::awaitable<IoResult> read_some(boost::asio::mutable_buffer buf) override {
    auto [ec, n] = co_await stream_.async_read_some(buf, platform::kNoThrow);
    co_return IoResult{ec, n};
  }

  boost::asio::awaitable<IoResult> write(std::array<boost::asio::const_buffer, 2> bufs) override {
    auto [ec, n] = co_await boost::asio::async_write(stream_, bufs, transfer_whole_batch{}, platform::kNoThrow);
    co_return IoResult{ec, n};
  }

  void close() override {
    boost::system::error_code ignored;
    stream_.lowest_layer().close(ignored);
  }

  AsyncStream& get() { return stream_; }

 private:
  AsyncStream stream_;
};

template <class AsyncStream>
std::unique_ptr<ByteStream> make_byte_stream(AsyncStream stream) {
  return std::make_unique<AsioByteStream<AsyncStream>>(std::move(stream));
}

}  // namespace orvantis::net
