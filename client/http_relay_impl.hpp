#pragma once
// The pieces of the HTTP relay that each direction uses: its bytes read and
// not yet passed on, and the writer with the direction's hooks.

#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

#include "client/pump.hpp"

namespace orvantis::client {

// Read into in place and dropped from the front, so a head that came whole
// is neither copied on arrival nor moved when it leaves. Grows only while a
// head is incomplete, which the head reader bounds.
class RelayBytes {
 public:
  std::span<std::uint8_t> data() { return {store_.get() + begin_, end_ - begin_}; }
  bool empty() const { return begin_ == end_; }
  void drop(std::size_t n) {
    begin_ += std::min(n, end_ - begin_);
    if (begin_ == end_) begin_ = end_ = 0;
  }
  // Room for `n` more bytes at the end; `added` then counts what was written there.
  std::span<std::uint8_t> room(std::size_t n) {
    const std::size_t held = end_ - begin_;
    if (capacity_ - end_ < n) {
      if (capacity_ - held >= n) {
        std::memmove(store_.get(), store_.get() + begin_, held);
      } else {
        const std::size_t capacity = std::max(2 * capacity_, held + n);
        auto store = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
        if (held > 0) std::memcpy(store.get(), store_.get() + begin_, held);
        store_ = std::move(store);
        capacity_ = capacity;
      }
      begin_ = 0;
      end_ = held;
    }
    return {store_.get() + end_, n};
  }
  void added(std::size_t n) { end_ += n; }

 private:
  std::unique_ptr<std::uint8_t[]> store_;
  std::size_t capacity_ = 0;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// Writes bytes one way (`up`: to the origin), with the stream's hooks.
// `write` and `sent` are the two halves of `send`, for the path of every
// head, which saves a coroutine per write.
template <class Write>
class Sink {
 public:
  Sink(const Hooks& hooks, bool up, Write write) : hooks_(hooks), up_(up), write_(write) {}

  // The capture sees the bytes before they go; then the write. Non-empty bytes only.
  boost::asio::awaitable<Status> write(std::span<const std::uint8_t> bytes) {
    if (hooks_.capture && up_) hooks_.capture->request(bytes);
    if (hooks_.capture && !up_) hooks_.capture->response(bytes);
    return write_(bytes);
  }
  // After a write of `n` bytes succeeded.
  void sent(std::size_t n) {
    if (!hooks_.counters) return;
    std::atomic<std::uint64_t>& counted = up_ ? hooks_.counters->bytes_in : hooks_.counters->bytes_out;
    counted.fetch_add(n, std::memory_order_relaxed);
  }
  boost::asio::awaitable<Status> send(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) co_return Status{};
    auto written = co_await write(bytes);
    if (!written) co_return written;
    sent(bytes.size());
    co_return Status{};
  }

 private:
  const Hooks& hooks_;
  bool up_;
  Write write_;
};

}  // namespace orvantis::client
