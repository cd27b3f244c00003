// Both directions of an HTTP connection, cut into pieces the input chooses
// (a byte: the direction, then the piece's length), through the exchange
// splitter and the head reader. Events must name exchanges that exist, and
// every byte must be reported exactly once.
#include <cstdlib>
#include <span>

#include "client/http_exchanges.hpp"

namespace {

class Checked : public orvantis::client::ExchangeEvents {
 public:
  std::size_t started = 0;
  std::size_t up = 0;
  std::size_t down = 0;

  void request_started(std::size_t n, const orvantis::client::RequestStart&) override {
    if (n != started) std::abort();
    ++started;
  }
  void request_bytes(std::size_t n, std::span<const std::uint8_t> b) override {
    known(n);
    up += b.size();
  }
  void response_started(std::size_t n, std::uint16_t) override { known(n); }
  void response_bytes(std::size_t n, std::span<const std::uint8_t> b) override {
    known(n);
    down += b.size();
  }
  void response_ended(std::size_t n) override { known(n); }

 private:
  void known(std::size_t n) const {
    if (n >= started) std::abort();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Checked events;
  orvantis::client::ExchangeSplitter splitter(events);
  std::size_t up = 0, down = 0;
  std::size_t at = 0;
  while (at < size) {
    const std::uint8_t step = data[at++];
    const std::size_t n = std::min<std::size_t>((step >> 1) + 1, size - at);
    const std::span<const std::uint8_t> piece(data + at, n);
    at += n;
    if (step & 1) {
      splitter.response(piece);
      down += n;
    } else {
      splitter.request(piece);
      up += n;
    }
  }
  splitter.finish();
  if (events.up != up || events.down != down) std::abort();
  return 0;
}
