/*
 * Fixes the two texts of a frame error, the readable sentence and the short debug form, for
 * oversized frames, I/O errors and codec errors. It also checks that to_error carries the sentence
 * over unchanged, and that no two codec kinds share a description or a name.
 */
#include "proto/frame_error.hpp"

#include <gtest/gtest.h>

#include <set>

namespace orvantis::proto {
namespace {

TEST(FrameErrorText, DisplayAndDebugForms) {
  struct Case {
    FrameError error;
    const char* display;
    const char* debug;
  };
  // The sentence for an oversized frame contains the limit, so changing the limit changes this
  // text. For IoErrorKind::Other, the text passed in is what appears in both forms.
  const Case cases[] = {
      {FrameError::too_large(70000), "frame length 70000 exceeds maximum 65536", "FrameTooLarge(70000)"},
      {FrameError::unexpected_eof(), "I/O error: unexpected end of file", "Io(unexpected end of file)"},
      {FrameError::write_zero(), "I/O error: write zero", "Io(write zero)"},
      {FrameError::io(IoErrorKind::Other, "Connection reset by peer"), "I/O error: Connection reset by peer",
       "Io(Connection reset by peer)"},
      {FrameError::codec(CodecErrorKind::BadBool), "codec error: invalid bool byte", "Codec(BadBool)"},
      {FrameError::codec(CodecErrorKind::InvalidValue), "codec error: invalid enumeration index",
       "Codec(InvalidValue)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_string(c.error), c.display);
    EXPECT_EQ(debug_string(c.error), c.debug);
    EXPECT_EQ(to_error(c.error).message(), c.display);
  }
}

TEST(FrameErrorText, EveryCodecKindHasItsOwnDescription) {
  const CodecErrorKind kinds[] = {CodecErrorKind::UnexpectedEnd, CodecErrorKind::BadVarint,
                                  CodecErrorKind::BadBool,       CodecErrorKind::BadUtf8,
                                  CodecErrorKind::BadOptionTag,  CodecErrorKind::InvalidValue,
                                  CodecErrorKind::EncoderFailure};
  // Sets drop duplicates: if two of the seven kinds shared a text, only six would remain. A new
  // kind must be added to the list above to be checked.
  std::set<std::string_view> descriptions, names;
  for (auto kind : kinds) {
    descriptions.insert(describe(kind));
    names.insert(debug_name(kind));
  }
  EXPECT_EQ(descriptions.size(), std::size(kinds));
  EXPECT_EQ(names.size(), std::size(kinds));
}

}  // namespace
}  // namespace orvantis::proto
