/*
 * Holds the bytes in a singly linked chain of blocks, each with its unread part between begin and
 * end. Appending fills the tail block before adding another; reading and consuming advance the
 * head and free each block once it is used up. size_ stays the sum of the unread parts, and tail_
 * is null whenever the chain is empty.
 */
#include "mux/byte_queue.hpp"

#include <algorithm>
#include <cstring>

namespace orvantis::mux {

namespace {
constexpr std::size_t min_block = 4 * 1024;
constexpr std::size_t max_block = 64 * 1024;
}  // namespace

ByteQueue::~ByteQueue() { clear(); }

ByteQueue& ByteQueue::operator=(ByteQueue&& other) noexcept {
  if (this == &other) return *this;
  // Freed here in a loop; assigning over head_ would destroy the old chain recursively.
  clear();
  head_ = std::move(other.head_);
  tail_ = std::exchange(other.tail_, nullptr);
  size_ = std::exchange(other.size_, 0);
  return *this;
}

void ByteQueue::clear() {
  // Iterative, so a long chain cannot overflow the stack.
  while (head_) head_ = std::move(head_->next);
  tail_ = nullptr;
  size_ = 0;
}

void ByteQueue::append(std::span<const std::uint8_t> bytes, std::size_t expected) {
  while (!bytes.empty()) {
    if (!tail_ || tail_->end == tail_->capacity) {
      // Ten bytes with 100'000 expected get a 64 KiB block, ten alone get 4 KiB; longer input
      // spans several blocks.
      std::size_t want = std::max(bytes.size(), expected);
      auto block = std::make_unique<Block>(std::clamp(want, min_block, max_block));
      Block* raw = block.get();
      if (tail_) tail_->next = std::move(block);
      else head_ = std::move(block);
      tail_ = raw;
    }
    std::size_t n = std::min(bytes.size(), tail_->capacity - tail_->end);
    std::memcpy(tail_->data.get() + tail_->end, bytes.data(), n);
    tail_->end += n;
    size_ += n;
    expected = expected > n ? expected - n : 0;
    bytes = bytes.subspan(n);
  }
}

void ByteQueue::prepend(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  // The block is exactly full, so if it is also the tail, the next append starts a new one.
  auto block = std::make_unique<Block>(bytes.size());
  std::memcpy(block->data.get(), bytes.data(), bytes.size());
  block->end = bytes.size();
  block->next = std::move(head_);
  if (!tail_) tail_ = block.get();
  head_ = std::move(block);
  size_ += bytes.size();
}

std::size_t ByteQueue::read(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (head_ && done < out.size()) {
    std::size_t n = std::min(out.size() - done, head_->end - head_->begin);
    std::memcpy(out.data() + done, head_->data.get() + head_->begin, n);
    head_->begin += n;
    done += n;
    if (head_->begin == head_->end) {
      // Checked before the head is freed, or tail_ would dangle and the next append would write
      // through it.
      if (tail_ == head_.get()) tail_ = nullptr;
      head_ = std::move(head_->next);
    }
  }
  size_ -= done;
  return done;
}

std::size_t ByteQueue::peek(std::span<std::span<const std::uint8_t>> out) const {
  // Counts pieces, not bytes; the spans point into the blocks and end with the next read, consume
  // or clear.
  std::size_t n = 0;
  for (const Block* b = head_.get(); b && n < out.size(); b = b->next.get())
    if (b->end > b->begin) out[n++] = {b->data.get() + b->begin, b->end - b->begin};
  return n;
}

void ByteQueue::consume(std::size_t n) {
  // The clamp guarantees that head_ is set while n is above zero.
  n = std::min(n, size_);
  size_ -= n;
  while (n > 0) {
    const std::size_t part = std::min(n, head_->end - head_->begin);
    head_->begin += part;
    n -= part;
    if (head_->begin == head_->end) {
      if (tail_ == head_.get()) tail_ = nullptr;
      head_ = std::move(head_->next);
    }
  }
}

}  // namespace orvantis::mux
