// The first byte picks the record: even bytes feed the stream header decoder,
// odd ones the UDP datagram decoder. Whatever decodes must round-trip.
#include <cstdlib>

#include "proto/stream_header.hpp"

namespace {

template <class Record, class Decode>
void check(orvantis::proto::ByteSpan input, Decode decode) {
  auto record = decode(input);
  if (!record) return;
  (void)orvantis::proto::debug_string(*record);
  auto bytes = orvantis::proto::encode(Record(*record));
  if (!bytes) std::abort();
  auto again = decode(*bytes);
  if (!again || !(*again == *record)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvantis::proto;
  if (size == 0) return 0;
  ByteSpan input(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    check<StreamHeader>(input, decode_stream_header);
  } else {
    check<UdpDatagram>(input, decode_udp_datagram);
  }
  return 0;
}
