/*
 * Checks the codec at byte level: Writer must turn values into exact bytes, and Reader must turn
 * bytes back into values or stop with a particular CodecErrorKind. Both keep a failure inside
 * themselves, so a test makes its calls first and asks once at the end, through finish() or
 * error(). The larger tests are tables of hex text, and a failing row prints its value or bytes.
 */
#include "proto/codec.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "hex.hpp"

namespace orvantis::proto {
namespace {

using test::hex;

// Seven bits go into each byte, lowest first, and the high bit says that another byte follows. 300
// is 2 * 128 + 44, so it becomes 2C with the high bit set (AC), then 02. The largest 64-bit value
// needs ten bytes, the last holding a single bit.
TEST(Varint, WriterEmitsShortestForm) {
  struct Case {
    std::uint64_t value;
    const char* bytes;
  };
  const Case cases[] = {
      {0, "00"},
      {1, "01"},
      {127, "7F"},
      {128, "80 01"},
      {300, "AC 02"},
      {65535, "FF FF 03"},
      {std::numeric_limits<std::uint32_t>::max(), "FF FF FF FF 0F"},
      {std::numeric_limits<std::uint64_t>::max(), "FF FF FF FF FF FF FF FF FF 01"},
  };
  for (const auto& c : cases) {
    Writer w;
    w.varint(c.value);
    EXPECT_EQ(*std::move(w).finish(), hex(c.bytes)) << c.value;
  }
}

enum class Width { U16, U32, U64 };

// Returns the error the reader kept, or nothing on success. value is assigned either way, so it
// means something only when no error comes back.
std::optional<CodecErrorKind> read_varint(Width width, const Bytes& bytes, std::uint64_t& value) {
  Reader r(bytes);
  switch (width) {
    case Width::U16: value = r.u16(); break;
    case Width::U32: value = r.u32(); break;
    case Width::U64: value = r.u64(); break;
  }
  return r.error();
}

// Each width limits both the number of bytes and the bits in the last one. For U16 the third byte
// may add two bits: 03 gives 65535, while 04 would give 65536. "80 80 80 00" stands for zero but
// still fails, because its third byte announces a fourth.
TEST(Varint, ReaderEnforcesPerWidthLimits) {
  struct Case {
    Width width;
    const char* bytes;
    std::optional<std::uint64_t> value;
    CodecErrorKind error;
  };
  const auto ok = CodecErrorKind::UnexpectedEnd;  // unused when value is set
  const Case cases[] = {
      {Width::U16, "FF FF 03", 65535, ok},
      {Width::U16, "80 80 04", {}, CodecErrorKind::BadVarint},
      {Width::U16, "80 80 80 00", {}, CodecErrorKind::BadVarint},
      {Width::U16, "80 00", 0, ok},  // longer than needed but within limits
      {Width::U16, "80", {}, CodecErrorKind::UnexpectedEnd},
      {Width::U16, "", {}, CodecErrorKind::UnexpectedEnd},
      {Width::U32, "FF FF FF FF 0F", 0xFFFFFFFF, ok},
      {Width::U32, "FF FF FF FF 10", {}, CodecErrorKind::BadVarint},
      {Width::U32, "80 80 80 80 80 00", {}, CodecErrorKind::BadVarint},
      {Width::U64, "FF FF FF FF FF FF FF FF FF 01", std::numeric_limits<std::uint64_t>::max(), ok},
      {Width::U64, "FF FF FF FF FF FF FF FF FF 02", {}, CodecErrorKind::BadVarint},
      {Width::U64, "FF FF FF FF FF FF FF FF FF 81 00", {}, CodecErrorKind::BadVarint},
      {Width::U64, "FF FF", {}, CodecErrorKind::UnexpectedEnd},
  };
  for (const auto& c : cases) {
    std::uint64_t value = 0;
    auto error = read_varint(c.width, hex(c.bytes), value);
    // Tests whether a value is expected, not whether it is nonzero: the "80 00" row expects 0 and
    // must take this branch.
    if (c.value) {
      EXPECT_FALSE(error) << c.bytes;
      EXPECT_EQ(value, *c.value) << c.bytes;
    } else {
      EXPECT_EQ(error, c.error) << c.bytes;
    }
  }
}

// Strings and byte strings start with their length, lists with their count, and an optional with
// 00 or 01. The list {1, 300} therefore gives 02, then 01, then AC 02.
TEST(Encoding, SmallValuesHaveTheirDocumentedBytes) {
  Writer w;
  w.string("abc");
  w.optional(std::optional<std::string>{}, [&](const auto& s) { w.string(s); });
  w.optional(std::optional<std::string>{"abc"}, [&](const auto& s) { w.string(s); });
  w.boolean(true);
  w.boolean(false);
  w.bytes(hex("DE AD"));
  w.list(std::vector<std::uint64_t>{1, 300}, [&](auto v) { w.varint(v); });
  EXPECT_EQ(*std::move(w).finish(), hex("03 61 62 63  00  01 03 61 62 63  01 00  02 DE AD  02 01 AC 02"));
}

// If the read wrongly succeeds, the fallback is EncoderFailure, a kind no row of the table below
// expects, so the row's own comparison fails too and prints its bytes.
CodecErrorKind first_error(const Bytes& bytes, const std::function<void(Reader&)>& read) {
  Reader r(bytes);
  read(r);
  EXPECT_FALSE(r.ok());
  return r.error().value_or(CodecErrorKind::EncoderFailure);
}

// The length is met before the text is judged: "03 61 62" lacks a byte and ends early, while "02
// E2 82" has its two bytes and fails as UTF-8. The nine-byte length is 2^63 - 1; the last row
// claims as many list elements but holds one.
TEST(Decoding, MalformedValuesGiveTheirKind) {
  auto string = [](Reader& r) { r.string(); };
  auto optional_string = [](Reader& r) { r.optional([&] { return r.string(); }); };
  struct Case {
    const char* bytes;
    std::function<void(Reader&)> read;
    CodecErrorKind error;
  };
  const Case cases[] = {
      {"02", [](Reader& r) { r.boolean(); }, CodecErrorKind::BadBool},
      {"", [](Reader& r) { r.boolean(); }, CodecErrorKind::UnexpectedEnd},
      {"02 03 61 62 63", optional_string, CodecErrorKind::BadOptionTag},
      {"01", optional_string, CodecErrorKind::UnexpectedEnd},
      {"03 61 62", string, CodecErrorKind::UnexpectedEnd},
      // A length far beyond the input must fail without allocating it.
      {"FF FF FF FF FF FF FF FF 7F", string, CodecErrorKind::UnexpectedEnd},
      {"02 C0 80", string, CodecErrorKind::BadUtf8},        // overlong
      {"03 ED A0 80", string, CodecErrorKind::BadUtf8},     // surrogate
      {"04 F4 90 80 80", string, CodecErrorKind::BadUtf8},  // above U+10FFFF
      {"02 E2 82", string, CodecErrorKind::BadUtf8},        // cut sequence
      {"01 FF", string, CodecErrorKind::BadUtf8},
      {"FF FF FF FF FF FF FF FF 7F 01", [](Reader& r) { r.list([&] { return r.u64(); }); },
       CodecErrorKind::UnexpectedEnd},
  };
  for (const auto& c : cases) EXPECT_EQ(first_error(hex(c.bytes), c.read), c.error) << c.bytes;
}

// 00 FF 80 is not valid UTF-8, so bytes() must not apply the check that string() makes. Nothing
// remaining shows that both lengths were followed exactly.
TEST(Decoding, ValidUtf8AndByteStringsReadBack) {
  const std::string vietnamese = "Tiếng Việt 🚀";
  Writer w;
  w.string(vietnamese);
  w.bytes(hex("00 FF 80"));
  auto bytes = *std::move(w).finish();
  Reader r(bytes);
  EXPECT_EQ(r.string(), vietnamese);
  EXPECT_EQ(r.bytes(), hex("00 FF 80"));
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.remaining(), 0u);
}

// 05 alone would read as 5. Getting 0 with one byte left shows that the second call consumed
// nothing.
TEST(Decoding, FirstFailureIsKeptAndStopsReading) {
  auto bytes = hex("02 05");
  Reader r(bytes);
  r.boolean();
  EXPECT_EQ(r.u8(), 0);  // no-op after the failure
  EXPECT_EQ(r.error(), CodecErrorKind::BadBool);
  EXPECT_EQ(r.remaining(), 1u);
}

// The valid varint written after the bad string must not clear the failure.
TEST(Encoding, NonUtf8StringIsAnEncoderFailure) {
  Writer w;
  w.string(std::string("\xC0\x80", 2));
  w.varint(1);
  auto result = std::move(w).finish();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), CodecErrorKind::EncoderFailure);
}

}  // namespace
}  // namespace orvantis::proto
