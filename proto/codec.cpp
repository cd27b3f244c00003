/*
 * Implements the primitive encodings that record codecs are built from. Writer appends to a
 * growing buffer and hands it over in finish, while Reader moves a position through a borrowed
 * span, with every read going through take for its bounds check. Each side stores its first error,
 * after which writes add nothing and reads yield zero or empty values.
 */
#include "proto/codec.hpp"

#include "platform/text.hpp"

namespace orvantis::proto {

std::string_view describe(CodecErrorKind kind) {
  switch (kind) {
    case CodecErrorKind::UnexpectedEnd: return "unexpected end of input";
    case CodecErrorKind::BadVarint: return "invalid varint";
    case CodecErrorKind::BadBool: return "invalid bool byte";
    case CodecErrorKind::BadUtf8: return "invalid UTF-8 in string";
    case CodecErrorKind::BadOptionTag: return "invalid option tag";
    case CodecErrorKind::InvalidValue: return "invalid enumeration index";
    case CodecErrorKind::EncoderFailure: return "encoder failure";
  }
  return "unknown codec error";
}

std::string_view debug_name(CodecErrorKind kind) {
  switch (kind) {
    case CodecErrorKind::UnexpectedEnd: return "UnexpectedEnd";
    case CodecErrorKind::BadVarint: return "BadVarint";
    case CodecErrorKind::BadBool: return "BadBool";
    case CodecErrorKind::BadUtf8: return "BadUtf8";
    case CodecErrorKind::BadOptionTag: return "BadOptionTag";
    case CodecErrorKind::InvalidValue: return "InvalidValue";
    case CodecErrorKind::EncoderFailure: return "EncoderFailure";
  }
  return "Unknown";
}

void Writer::u8(std::uint8_t value) {
  if (!error_) out_.push_back(value);
}

// Emits seven bits at a time, lowest first, with the top bit set on all bytes but the last: 300
// becomes 0xAC 0x02.
void Writer::varint(std::uint64_t value) {
  while (value >= 0x80) {
    u8(static_cast<std::uint8_t>(value | 0x80));
    value >>= 7;
  }
  u8(static_cast<std::uint8_t>(value));
}

void Writer::boolean(bool value) { u8(value ? 1 : 0); }

// The peer rejects strings that are not UTF-8, so sending one would only
// move the failure to the other side.
void Writer::string(std::string_view text) {
  // Checked before the length is written, so a refused string leaves no partial field behind.
  if (!text::is_valid_utf8(text)) return fail(CodecErrorKind::EncoderFailure);
  varint(text.size());
  if (!error_) out_.insert(out_.end(), text.begin(), text.end());
}

void Writer::bytes(ByteSpan data) {
  varint(data.size());
  if (!error_) out_.insert(out_.end(), data.begin(), data.end());
}

void Writer::fail(CodecErrorKind kind) {
  if (!error_) error_ = kind;
}

// Callable only on an rvalue because it moves the buffer out, leaving the writer spent.
CodecResult<Bytes> Writer::finish() && {
  if (error_) return *error_;
  return std::move(out_);
}

void Reader::fail(CodecErrorKind kind) {
  if (!error_) error_ = kind;
}

// Compares in 64 bits before narrowing, so a huge length from the wire cannot wrap on a 32-bit
// build. The span returned points into the input, and a failed take leaves the position where it
// was.
ByteSpan Reader::take(std::uint64_t count) {
  if (error_) return {};
  if (count > remaining()) {
    fail(CodecErrorKind::UnexpectedEnd);
    return {};
  }
  ByteSpan part = data_.subspan(pos_, static_cast<std::size_t>(count));
  pos_ += part.size();
  return part;
}

std::uint8_t Reader::u8() {
  ByteSpan one = take(1);
  return one.empty() ? 0 : one[0];
}

// LEB128 with a fixed number of bytes per width; the last permitted byte may
// carry only the bits that are left.
std::uint64_t Reader::varint(int max_bytes, std::uint8_t last_byte_max) {
  std::uint64_t value = 0;
  for (int i = 0; i < max_bytes; ++i) {
    std::uint8_t byte = u8();
    if (error_) return 0;
    // In a last byte, a value above the limit means either too many bits for the type or a
    // continuation past the permitted length.
    if (i == max_bytes - 1 && byte > last_byte_max) {
      fail(CodecErrorKind::BadVarint);
      return 0;
    }
    value |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
    if ((byte & 0x80) == 0) return value;
  }
  return value;  // not reached: the last byte's limit is below 0x80
}

// Three bytes hold 7 + 7 + 2 bits, so the last may be at most 0x03, and 65535 is 0xFF 0xFF 0x03.
// In the same way u32 leaves 4 bits for its fifth byte and u64 leaves 1 for its tenth.
std::uint16_t Reader::u16() { return static_cast<std::uint16_t>(varint(3, 0x03)); }
std::uint32_t Reader::u32() { return static_cast<std::uint32_t>(varint(5, 0x0F)); }
std::uint64_t Reader::u64() { return varint(10, 0x01); }

bool Reader::boolean() {
  std::uint8_t byte = u8();
  // After an earlier failure u8 gives 0, which passes this test and returns false.
  if (byte > 1) fail(CodecErrorKind::BadBool);
  return byte == 1;
}

std::string Reader::string() {
  // If the length itself fails to decode, take sees the error and yields an empty span.
  ByteSpan raw = take(u64());
  std::string text(raw.begin(), raw.end());
  if (!error_ && !text::is_valid_utf8(text)) {
    fail(CodecErrorKind::BadUtf8);
    return {};
  }
  return text;
}

Bytes Reader::bytes() {
  ByteSpan raw = take(u64());
  return Bytes(raw.begin(), raw.end());
}

}  // namespace orvantis::proto
