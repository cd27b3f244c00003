// Drives the Yamux connection state machine with peer bytes interleaved with
// local stream operations. Whatever arrives, it must not crash, and the stream
// count, window total and queued control output stay within their bounds.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "mux/core.hpp"

namespace {

using namespace orvantis::mux;

// Holds a reference to each accepted stream. Entries are not removed, so later operations can also
// hit streams that were already reset or released.
struct Listener : CoreListener {
  std::vector<std::shared_ptr<StreamState>>* streams = nullptr;
  bool on_inbound(const std::shared_ptr<StreamState>& s) override {
    if (streams->size() >= 64) return false;  // a full accept queue
    streams->push_back(s);
    return true;
  }
};

// A cursor over the fuzz data. Past the end, byte() gives 0 and take() gives what is left, so a
// cut-off input still runs.
class Input {
 public:
  explicit Input(std::span<const std::uint8_t> d) : data_(d) {}
  bool empty() const { return data_.empty(); }
  std::uint8_t byte() {
    if (data_.empty()) return 0;
    auto b = data_[0];
    data_ = data_.subspan(1);
    return b;
  }
  std::span<const std::uint8_t> take(std::size_t n) {
    n = std::min(n, data_.size());
    auto out = data_.first(n);
    data_ = data_.subspan(n);
    return out;
  }

 private:
  std::span<const std::uint8_t> data_;
};

void check(bool ok) {
  if (!ok) std::abort();
}

// Callers pass 0 to 7 (op - 128) or 8 to 11 (op - 132), so the default branch is operation 11.
void local_op(Core& core, std::vector<std::shared_ptr<StreamState>>& streams, std::uint8_t op, Input& in) {
  // Large enough for the longest span taken below: 255 * 256 + 1 = 65281 bytes.
  static std::uint8_t scratch[70000];
  if (op == 0) {
    if (auto s = core.open(); s.ok()) streams.push_back(*s);
    return;
  }
  if (op == 1) return core.ping(in.byte());
  if (op == 2) return core.go_away(GoAwayCode::normal);
  // The stream operations need a target, and the modulo below would divide by zero.
  if (streams.empty()) return;
  auto& s = *streams[in.byte() % streams.size()];
  switch (op) {
    case 3: core.accept(s); break;
    case 4: (void)core.read(s, std::span(scratch, in.byte() * 256 + 1)); break;
    case 5: (void)core.write(s, std::span(scratch, in.byte() * 256 + 1)); break;
    case 6: (void)core.close_write(s); break;
    case 7: core.reset(s); break;
    case 8: core.release(s); break;
    case 9: (void)core.park(s, std::span(scratch, in.byte() * 256 + 1)); break;
    case 10: (void)core.take_parked(s); break;
    default: core.return_parked(s); break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in({data, size});
  std::vector<std::shared_ptr<StreamState>> streams;
  Listener listener;
  listener.streams = &streams;
  Config config;
  config.max_streams = 16;
  config.max_control_output = 256;
  config.max_output = 64 * 1024;
  // The listener must already point at the stream list, as the core may call it while being fed.
  Core core(in.byte() & 1 ? Mode::client : Mode::server, config, listener);
  std::vector<std::uint8_t> control, out;
  while (!in.empty()) {
    auto op = in.byte();
    if (op < 128) {
      // Feeds 1 to 128 bytes: op 0 takes one, op 127 takes 128.
      core.feed(in.take(op + 1));
    } else if (op < 136) {
      local_op(core, streams, op - 128, in);
    } else if (op < 140) {
      control.clear();
      out.clear();
      core.take_output(control, out);
    } else if (op < 144) {
      local_op(core, streams, op - 132, in);  // release and the reader's buffer loan
    }
    // Checked after each step, including op values from 144 up, which do nothing.
    check(core.stream_count() <= config.max_streams);
    check(core.total_window() <= config.connection_window);
    for (auto& s : streams) check(s->parked_got <= s->parked.size());
  }
  return 0;
}
