#pragma once
// What a frame operation reports: the stream failed, the length prefix was
// too large, or the payload did not decode.

#include <cstdint>
#include <string>

#include "platform/error.hpp"
#include "proto/codec.hpp"
#include "platform/expected.hpp"

namespace orvantis::proto {

// How an I/O failure happened, where callers act on it. Other errors keep
// only their own text.
enum class IoErrorKind : std::uint8_t {
  Other,
  UnexpectedEof,
  WriteZero,
  // The wait was cancelled (another event won); a FrameReader keeps its state.
  Cancelled,
};

class FrameError {
 public:
  enum class Kind : std::uint8_t { Io, FrameTooLarge, Codec };

  FrameError() = default;
  static FrameError io(IoErrorKind io_kind, std::string text);
  static FrameError unexpected_eof();
  static FrameError write_zero();
  static FrameError too_large(std::uint64_t length);
  static FrameError codec(CodecErrorKind codec_kind);

  Kind kind() const { return kind_; }
  IoErrorKind io_kind() const { return io_kind_; }
  const std::string& io_text() const { return io_text_; }
  std::uint64_t length() const { return length_; }
  CodecErrorKind codec_kind() const { return codec_kind_; }
  bool cancelled() const { return kind_ == Kind::Io && io_kind_ == IoErrorKind::Cancelled; }

  bool operator==(const FrameError&) const = default;

 private:
  Kind kind_ = Kind::Io;
  IoErrorKind io_kind_ = IoErrorKind::Other;
  std::string io_text_;
  std::uint64_t length_ = 0;
  CodecErrorKind codec_kind_ = CodecErrorKind::UnexpectedEnd;
};

// Display text, e.g. "frame length 70000 exceeds maximum 65536".
std::string to_string(const FrameError& error);
// Debug form, e.g. FrameTooLarge(70000).
std::string debug_string(const FrameError& error);
Error to_error(const FrameError& error);

template <class T>
using FrameResult = Expected<T, FrameError>;
using FrameStatus = Expected<void, FrameError>;

}  // namespace orvantis::proto
