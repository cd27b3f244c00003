#pragma once
// A Yamux connection over any byte stream, and its streams. Everything here is
// safe to use from any task or thread; no lock is held across I/O.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "mux/byte_queue.hpp"
#include "net/byte_stream.hpp"
#include "mux/config.hpp"
#include "platform/error.hpp"

namespace orvantis::mux {

class SessionImpl;
struct AsioStream;

// A handle to one stream; copies share it (e.g. a read half and a write half).
// When the last copy goes, our side is finished with FIN and the peer's further
// data is dropped. At most one task reads and one task writes at a time.
class Stream {
 public:
  Stream() = default;
  explicit operator bool() const { return handle_ != nullptr; }
  std::uint32_t id() const;

  // Waits for data; returns how much was copied, 0 once the peer has finished.
  boost::asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> out);
  // Waits for data and hands over everything that has arrived, without a copy;
  // an empty queue once the peer has finished. What the caller has passed on
  // goes to consumed(), which reopens the window. One reader at a time: this
  // or read_some, never both at once.
  boost::asio::awaitable<Result<ByteQueue>> take_some();
  void consumed(std::size_t n);
  // Waits until more than `seen` bytes have arrived (or the peer finished)
  // and copies the first of them into `out` without taking them.
  boost::asio::awaitable<Result<std::size_t>> peek(std::span<std::uint8_t> out, std::size_t seen);
  // Returns once everything is queued; waits while the peer's window is full.
  boost::asio::awaitable<Status> write_all(std::span<const std::uint8_t> bytes);
  // Up to `want` bytes written by `fill` straight into the frames (no copy),
  // as much as the window takes; waits while it takes nothing. nullopt when
  // `fill` gave nothing. `fill` runs under the connection's lock: it must not
  // block or call back into the stream.
  boost::asio::awaitable<Result<std::optional<std::size_t>>> write_from(std::size_t want, const Fill& fill);
  // Half-close (FIN); reading continues until the peer's FIN.
  Status close_write();
  // Abort both directions (RST).
  void reset();

  // For a watcher (any task): reads that took bytes, bytes written so far,
  // and whether a write now waits for the peer's window or the connection's
  // output to make room.
  std::uint64_t reads() const;
  std::uint64_t written() const;
  bool write_waiting() const;

 private:
  friend class SessionImpl;
  struct Handle;
  explicit Stream(std::shared_ptr<Handle> h) : handle_(std::move(h)) {}
  std::shared_ptr<Handle> handle_;
};

class Session {
 public:
  Session() = default;
  static Session start(std::unique_ptr<net::ByteStream> transport, Mode mode, const Config& config = {});

  explicit operator bool() const { return impl_ != nullptr; }
  Result<Stream> open();
  // The next stream the peer opened; an error once the connection has ended.
  boost::asio::awaitable<Result<Stream>> accept();
  // Round trip of a Ping; an error if the connection ends first.
  boost::asio::awaitable<Status> ping();
  // Tells the peer we take no more streams; existing streams carry on.
  void go_away();
  // Ends the connection at once. Also done when the last Session copy goes.
  void close();
  // Completes once the connection has ended.
  boost::asio::awaitable<void> wait_closed() const;

  bool closed() const;
  std::optional<Error> error() const;
  std::size_t stream_count() const;
  // Smoothed round trip of the Yamux pings so far (the connection pings on its
  // own while data flows); nullopt before the first answer.
  std::optional<std::chrono::nanoseconds> rtt() const;
  // Writes that waited because the peer's window for their stream was used up.
  std::uint64_t window_waits() const;

 private:
  struct Owner;
  std::shared_ptr<Owner> owner_;
  std::shared_ptr<SessionImpl> impl_;
};

}  // namespace orvantis::mux
