/*
 * Builds frame errors through named factories and renders them as text. Each factory starts from a
 * default error and sets only the kind and the fields that belong to it; the text functions switch
 * on the kind to pick the field to read.
 */
#include "proto/frame_error.hpp"

#include <utility>

namespace orvantis::proto {

FrameError FrameError::io(IoErrorKind io_kind, std::string text) {
  FrameError error;
  error.kind_ = Kind::Io;
  error.io_kind_ = io_kind;
  error.io_text_ = std::move(text);
  return error;
}

// The text is fixed, so two such errors compare equal under the defaulted operator==, which also
// compares io_text_.
FrameError FrameError::unexpected_eof() { return io(IoErrorKind::UnexpectedEof, "unexpected end of file"); }

FrameError FrameError::write_zero() { return io(IoErrorKind::WriteZero, "write zero"); }

FrameError FrameError::too_large(std::uint64_t length) {
  FrameError error;
  error.kind_ = Kind::FrameTooLarge;
  error.length_ = length;
  return error;
}

FrameError FrameError::codec(CodecErrorKind codec_kind) {
  FrameError error;
  error.kind_ = Kind::Codec;
  error.codec_kind_ = codec_kind;
  return error;
}

std::string to_string(const FrameError& error) {
  switch (error.kind()) {
    case FrameError::Kind::Io: return "I/O error: " + error.io_text();
    case FrameError::Kind::FrameTooLarge:
      return "frame length " + std::to_string(error.length()) + " exceeds maximum " + std::to_string(MAX_FRAME_LEN);
    case FrameError::Kind::Codec: return "codec error: " + std::string(describe(error.codec_kind()));
  }
  // Reached only if the kind holds a value outside the enum, since each named case returns.
  return "unknown frame error";
}

std::string debug_string(const FrameError& error) {
  switch (error.kind()) {
    case FrameError::Kind::Io: return "Io(" + error.io_text() + ")";
    case FrameError::Kind::FrameTooLarge: return "FrameTooLarge(" + std::to_string(error.length()) + ")";
    case FrameError::Kind::Codec: return "Codec(" + std::string(debug_name(error.codec_kind())) + ")";
  }
  return "Unknown";
}

// Only the display text is passed on, so callers that need kind() or cancelled() must ask before
// converting.
Error to_error(const FrameError& error) { return Error(to_string(error)); }

}  // namespace orvantis::proto
