#pragma once
// The compact record encoding carried inside frames: LEB128 varints, bools,
// strings, byte strings, optionals, lists and enumeration indexes, with no
// field names or lengths of their own. Reader and Writer keep the first
// failure and turn every later call into a no-op, so a record decoder can read
// all its fields and check once at the end.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/expected.hpp"

namespace orvantis::proto {

// Largest payload a frame may carry; exactly this many bytes is allowed.
inline constexpr std::uint64_t MAX_FRAME_LEN = 0x10000;

using Bytes = std::vector<std::uint8_t>;
using ByteSpan = std::span<const std::uint8_t>;

enum class CodecErrorKind : std::uint8_t {
  UnexpectedEnd,
  BadVarint,
  BadBool,
  BadUtf8,
  BadOptionTag,
  InvalidValue,
  EncoderFailure,
};

// One-line description, used in the display text of a frame error.
std::string_view describe(CodecErrorKind kind);
// The kind's name, used in debug forms.
std::string_view debug_name(CodecErrorKind kind);

template <class T>
using CodecResult = Expected<T, CodecErrorKind>;

// Decoder of a record type, chosen by the type a frame read expects.
template <class T>
struct RecordCodec;

class Writer {
 public:
  void u8(std::uint8_t value);
  void varint(std::uint64_t value);
  void boolean(bool value);
  void string(std::string_view text);
  void bytes(ByteSpan data);

  template <class T, class Put>
  void optional(const std::optional<T>& value, Put put) {
    u8(value ? 1 : 0);
    if (value) put(*value);
  }

  template <class T, class Put>
  void list(const std::vector<T>& items, Put put) {
    varint(items.size());
    for (const auto& item : items) put(item);
  }

  void fail(CodecErrorKind kind);
  CodecResult<Bytes> finish() &&;

 private:
  Bytes out_;
  std::optional<CodecErrorKind> error_;
};

class Reader {
 public:
  explicit Reader(ByteSpan data) : data_(data) {}

  std::uint8_t u8();
  std::uint16_t u16();
  std::uint32_t u32();
  std::uint64_t u64();
  bool boolean();
  std::string string();
  Bytes bytes();
  // Variant index of an enumeration; the caller checks its range.
  std::uint32_t variant_index() { return u32(); }

  template <class Get>
  auto optional(Get get) -> std::optional<decltype(get())> {
    std::uint8_t tag = u8();
    if (!ok() || tag == 0) return std::nullopt;
    if (tag != 1) {
      fail(CodecErrorKind::BadOptionTag);
      return std::nullopt;
    }
    auto value = get();
    if (!ok()) return std::nullopt;
    return value;
  }

  // No reserve from the count: it comes off the wire and may be huge. Each
  // element takes at least one byte, so a false count runs out of input.
  template <class Get>
  auto list(Get get) -> std::vector<decltype(get())> {
    std::vector<decltype(get())> items;
    std::uint64_t count = u64();
    for (std::uint64_t i = 0; i < count && ok(); ++i) {
      auto item = get();
      if (ok()) items.push_back(std::move(item));
    }
    return items;
  }

  void fail(CodecErrorKind kind);
  bool ok() const { return !error_; }
  std::optional<CodecErrorKind> error() const { return error_; }
  std::size_t remaining() const { return data_.size() - pos_; }

  // The decoded value, or the first failure met while reading it.
  template <class T>
  CodecResult<T> result(T value) const {
    if (error_) return *error_;
    return value;
  }

 private:
  std::uint64_t varint(int max_bytes, std::uint8_t last_byte_max);
  ByteSpan take(std::uint64_t count);

  ByteSpan data_;
  std::size_t pos_ = 0;
  std::optional<CodecErrorKind> error_;
};

}  // namespace orvantis::proto
