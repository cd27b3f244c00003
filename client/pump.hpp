#pragma once
// Copying between a visitor's stream and the local service, in both
// directions, for any kind of local connection: a TCP socket (the common
// case, kept free of indirection) or an origin stream (TLS, Unix sockets).

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <atomic>
#include <memory>
#include <optional>
#include <span>

#include "client/head_deadline.hpp"
#include "client/http_record.hpp"
#include "inspector/session_stats.hpp"
#include "mux/session.hpp"
#include "net/origin.hpp"
#include "platform/error.hpp"
#include "platform/no_throw.hpp"

namespace orvantis::client {

// What watches a stream's bytes while they are copied, built before the copy
// starts; every part is optional.
struct Hooks {
  ConnectionRecorder* capture = nullptr;          // the inspector's, on an HTTP tunnel
  inspector::TunnelCounters* counters = nullptr;  // bytes_in up, bytes_out down
  HeadDeadline* head = nullptr;                   // the first request head's, shared by both directions
};

// The rules of the HTTP-aware relay (client/http_relay.hpp).
struct RelayRules;

// One stream's copy: its two ends, its hooks and, when heads are read, the
// relay's rules (a plain copy without them).
template <class Local>
struct Link {
  mux::Stream& stream;
  Local& local;
  Hooks hooks;
  const RelayRules* relay = nullptr;
};

// The few operations the copy needs, for each kind of local connection.
namespace local_io {
namespace asio = boost::asio;

// A socket's own operations, awaited without a coroutine of their own: the
// copy pays for no frame per read or write. Each gives (error, bytes).
inline auto write_some(asio::ip::tcp::socket& s, std::span<const asio::const_buffer> b) {
  return s.async_write_some(b, platform::kNoThrow);
}
inline auto read_some(asio::ip::tcp::socket& s, asio::mutable_buffer b) {
  return s.async_read_some(b, platform::kNoThrow);
}
inline asio::awaitable<void> shutdown_send(asio::ip::tcp::socket& s) {
  boost::system::error_code ignored;
  s.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  co_return;
}
// A cut, not an end: the service reads a reset, so it cannot take half an
// upload for a whole one.
inline void abort(asio::ip::tcp::socket& s) {
  boost::system::error_code ignored;
  s.set_option(asio::socket_base::linger(true, 0), ignored);
  s.close(ignored);
}

inline asio::awaitable<Status> write_all(asio::ip::tcp::socket& s, std::span<const std::uint8_t> bytes) {
  auto [ec, n] = co_await asio::async_write(s, asio::buffer(bytes.data(), bytes.size()), platform::kNoThrow);
  if (ec) co_return Error("lỗi ghi tới dịch vụ cục bộ", {ec.message()});
  co_return Status{};
}
inline asio::awaitable<Status> write_all(net::OriginStream& s, std::span<const std::uint8_t> bytes) {
  auto [ec, n] = co_await s.write_all(asio::buffer(bytes.data(), bytes.size()));
  if (ec) co_return Error("lỗi ghi tới dịch vụ cục bộ", {ec.message()});
  co_return Status{};
}

inline asio::awaitable<net::IoResult> write_some(net::OriginStream& s, std::span<const asio::const_buffer> b) {
  return s.write_some(b);
}
inline asio::awaitable<net::IoResult> read_some(net::OriginStream& s, asio::mutable_buffer b) { return s.read_some(b); }
inline asio::awaitable<void> shutdown_send(net::OriginStream& s) { return s.shutdown_send(); }
inline void abort(net::OriginStream& s) { s.abort(); }
}  // namespace local_io

// Service -> stream: most answers fit the small buffer, which lives in the
// task; a read that fills it moves the direction to a larger one, for speed.
// A visitor that stalls holds the larger one, so it stays at 32 KiB.
inline constexpr std::size_t kFirstReads = 2 * 1024;
inline constexpr std::size_t kBulkReads = 32 * 1024;
inline constexpr std::size_t kMaxPieces = 16;  // of one vectored write

// The visitor's next bytes, or an error once the head's deadline has passed
// with the head incomplete and the service silent (the deadline expired).
inline boost::asio::awaitable<Result<mux::ByteQueue>> take_before_deadline(mux::Stream& stream, HeadDeadline& head) {
  using namespace boost::asio::experimental::awaitable_operators;
  while (head.watching()) {
    auto raced = co_await (stream.take_some() || platform::sleep_for(head.left()));
    if (raced.index() == 0) co_return std::move(std::get<0>(raced));
    if (head.watching() && head.left().count() == 0) {
      co_return head.expire();
    }
  }
  co_return co_await stream.take_some();
}

// Stream -> local service until the stream ends. Everything that has arrived
// goes out in one vectored write, straight from the stream's own blocks, so a
// connection holds no buffer of its own here.
// Arguments are references: the GCC 12 rule (CONTRIBUTING.md).
template <class Local>
boost::asio::awaitable<Status> pump_to_local(const Link<Local>& link) {
  namespace asio = boost::asio;
  const Hooks& hooks = link.hooks;
  for (;;) {
    Result<mux::ByteQueue> got = mux::ByteQueue{};
    if (hooks.head && hooks.head->watching()) {
      got = co_await take_before_deadline(link.stream, *hooks.head);
    } else {
      got = co_await link.stream.take_some();
    }
    if (!got) co_return got.error();
    mux::ByteQueue& queue = *got;
    if (queue.empty()) {
      co_await local_io::shutdown_send(link.local);
      co_return Status{};
    }
    if (hooks.capture) queue.for_each([&](std::span<const std::uint8_t> piece) { hooks.capture->request(piece); });
    if (hooks.head && hooks.head->open())
      queue.for_each([&](std::span<const std::uint8_t> piece) { hooks.head->feed(piece); });
    std::array<std::span<const std::uint8_t>, kMaxPieces> pieces;
    while (!queue.empty()) {
      const std::size_t n = queue.peek(pieces);
      std::array<asio::const_buffer, kMaxPieces> buffers;
      for (std::size_t i = 0; i < n; ++i) buffers[i] = asio::buffer(pieces[i].data(), pieces[i].size());
      auto [ec, written] =
          co_await local_io::write_some(link.local, std::span<const asio::const_buffer>(buffers.data(), n));
      if (ec) co_return Error("lỗi ghi tới dịch vụ cục bộ", {ec.message()});
      queue.consume(written);
      link.stream.consumed(written);
      if (hooks.counters) hooks.counters->bytes_in.fetch_add(written, std::memory_order_relaxed);
    }
  }
}

// Local service -> stream until the service ends. Reading ahead of the
// stream's window keeps a new visitor's answer moving while many streams
// compete for the connection's output.
template <class Local>
boost::asio::awaitable<Status> pump_to_stream(const Link<Local>& link) {
  namespace asio = boost::asio;
  const Hooks& hooks = link.hooks;
  std::array<std::uint8_t, kFirstReads> small;
  std::unique_ptr<std::uint8_t[]> bulk;
  std::span<std::uint8_t> buffer(small);
  for (bool first = true;; first = false) {
    auto [ec, n] = co_await local_io::read_some(link.local, asio::buffer(buffer.data(), buffer.size()));
    if (ec == asio::error::eof || (!ec && n == 0)) co_return link.stream.close_write();
    if (ec) co_return Error("lỗi đọc từ dịch vụ cục bộ", {ec.message()});
    const std::span<const std::uint8_t> chunk = buffer.first(n);
    if (first && hooks.head) hooks.head->answered();
    if (hooks.capture) hooks.capture->response(chunk);
    auto written = co_await link.stream.write_all(chunk);
    if (!written) co_return written.error();
    if (hooks.counters) hooks.counters->bytes_out.fetch_add(n, std::memory_order_relaxed);
    if (n == buffer.size() && !bulk) {
      bulk = std::make_unique_for_overwrite<std::uint8_t[]>(kBulkReads);
      buffer = {bulk.get(), kBulkReads};
    }
  }
}

// The first error of either direction ends both (the local connection is
// reset and so is the stream, so the other side returns too; a keep-alive
// service may never speak again) and is the result. A clean end of one
// direction leaves the other running to its own end. An expired head
// deadline keeps the stream, for the 408 that follows.
template <class Local>
class FirstError {
 public:
  explicit FirstError(const Link<Local>& link) : link_(link) {}
  void operator()(const Status& r) {
    if (r || error_) return;
    error_ = r.error();
    local_io::abort(link_.local);
    if (!link_.hooks.head || !link_.hooks.head->expired()) link_.stream.reset();
  }
  Status result() const { return error_ ? Status(*error_) : Status{}; }

 private:
  const Link<Local>& link_;
  std::optional<Error> error_;
};

// Both directions at once, under the first-error rule.
template <class Local>
boost::asio::awaitable<Status> copy_both(const Link<Local>& link) {
  using namespace boost::asio::experimental::awaitable_operators;
  FirstError<Local> guard(link);
  auto up = [&]() -> boost::asio::awaitable<void> { guard(co_await pump_to_local(link)); };
  auto down = [&]() -> boost::asio::awaitable<void> { guard(co_await pump_to_stream(link)); };
  co_await (up() && down());
  co_return guard.result();
}

}  // namespace orvantis::client
