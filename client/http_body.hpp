#pragma once
// Where an HTTP/1.1 message body ends, found in the bytes as they pass, so a
// relay that edits heads can forward bodies unchanged and know where the next
// message starts. No I/O; chunk lines and trailers are bounded.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "net/http_head.hpp"
#include "platform/error.hpp"

namespace orvantis::client {

class BodyTracker {
 public:
  enum class Kind { None, Length, Chunked, UntilClose };

  static BodyTracker none() { return BodyTracker(Kind::None, 0); }
  static BodyTracker length(std::uint64_t n) { return BodyTracker(n == 0 ? Kind::None : Kind::Length, n); }
  static BodyTracker chunked() { return BodyTracker(Kind::Chunked, 0); }
  static BodyTracker until_close() { return BodyTracker(Kind::UntilClose, 0); }
  static BodyTracker of(const net::BodyFraming& framing);

  // How many bytes at the front of `bytes` belong to the body; the rest (if
  // any) starts the next message. An error for a malformed chunked body.
  Result<std::size_t> feed(std::span<const std::uint8_t> bytes);
  bool done() const { return state_ == State::Done; }
  // The body bytes announced so far: the length, or the chunk sizes read.
  std::uint64_t declared() const { return declared_; }
  Kind kind() const { return kind_; }

 private:
  enum class State { SizeLine, Data, DataEnd, Trailer, Done, Open };
  BodyTracker(Kind kind, std::uint64_t n);
  Result<bool> end_size_line();

  Kind kind_;
  State state_;
  std::uint64_t left_ = 0;  // Length: bytes left; Chunked: of the current chunk
  std::uint64_t declared_ = 0;
  std::string line_;  // the chunk-size line or trailer line so far
  std::size_t trailer_bytes_ = 0;
  std::size_t data_end_seen_ = 0;  // of the CRLF after a chunk's data
};

}  // namespace orvantis::client
