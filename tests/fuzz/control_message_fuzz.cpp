// Any payload either fails with a codec error or decodes to a message that
// encodes and decodes back to itself; the debug form never fails.
#include <cstdlib>

#include "proto/control.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvantis::proto;
  auto message = decode_control_message(ByteSpan(data, size));
  if (!message) return 0;
  (void)debug_string(*message);
  auto bytes = encode(*message);
  if (!bytes) std::abort();
  auto again = decode_control_message(*bytes);
  if (!again || !(*again == *message)) std::abort();
  return 0;
}
