#pragma once
// FIFO of bytes in separately allocated blocks. An empty queue owns no memory,
// which keeps idle streams small.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>

namespace orvantis::mux {

class ByteQueue {
 public:
  ByteQueue() = default;
  // A moved-from queue is empty.
  ByteQueue(ByteQueue&& other) noexcept { *this = std::move(other); }
  ByteQueue& operator=(ByteQueue&& other) noexcept;
  ~ByteQueue();

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // `expected` is how many more bytes are about to follow; it sizes new blocks.
  void append(std::span<const std::uint8_t> bytes, std::size_t expected = 0);
  std::size_t read(std::span<std::uint8_t> out);
  // The front pieces, without copying; fills at most out.size() and returns how many.
  std::size_t peek(std::span<std::span<const std::uint8_t>> out) const;
  // Calls f with every piece, front to back, without copying.
  template <class F>
  void for_each(F&& f) const {
    for (const Block* b = head_.get(); b; b = b->next.get())
      if (b->end > b->begin) f(std::span<const std::uint8_t>(b->data.get() + b->begin, b->end - b->begin));
  }
  // Drops n bytes (at most size()) from the front.
  void consume(std::size_t n);
  // Puts bytes back in front of everything queued.
  void prepend(std::span<const std::uint8_t> bytes);
  void clear();

 private:
  struct Block {
    explicit Block(std::size_t cap) : data(new std::uint8_t[cap]), capacity(cap) {}
    std::unique_ptr<std::uint8_t[]> data;
    std::size_t capacity;
    std::size_t begin = 0;
    std::size_t end = 0;
    std::unique_ptr<Block> next;
  };
  std::unique_ptr<Block> head_;
  Block* tail_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace orvantis::mux
