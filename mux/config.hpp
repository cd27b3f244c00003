#pragma once
// Tunables of one Yamux connection. The defaults are the Edge connection's settings.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "mux/frame.hpp"
#include "platform/clock.hpp"

namespace orvantis::mux {

enum class Mode { client, server };

// Writes a stream's next bytes straight into the frames that carry them: fills
// the pieces in order and returns how many bytes it wrote, or nullopt (or 0)
// when it has none to give now.
using Fill = std::function<std::optional<std::size_t>(
    std::span<const std::span<std::uint8_t>>)>;  // client streams use odd ids, server streams even

struct Config {
  std::uint64_t connection_window = 1024ull * 1024 * 1024;  // sum of all receive windows
  std::uint32_t stream_window_max = 16 * 1024 * 1024;       // one stream's window may grow to this
  // Growth above the initial windows, shared fairly by the streams that grew:
  // a stream whose reader stops holds at most its share.
  std::uint64_t window_budget = 64ull * 1024 * 1024;
  // A stream holding data its reader has not touched for this long (or two
  // round trips, if longer) is stalled: its window goes back to the initial one.
  std::chrono::milliseconds stall_after{250};
  // How often the core pings on its own to follow the round trip while data
  // flows; zero: only the pings asked for.
  std::chrono::milliseconds rtt_probe_interval{1000};
  std::function<platform::Clock::TimePoint()> now = platform::steady_now;
  std::size_t max_streams = 1024;
  bool read_after_close = true;        // buffered data stays readable after the connection ends
  std::size_t split_size = 16 * 1024;  // largest data frame we send
  // Inbound streams not yet accepted. As many as the stream limit: a burst of
  // visitors must wait for the accept loop, not be reset (streams are capped anyway).
  std::size_t accept_backlog = 1024;
  std::size_t max_output = 1024 * 1024;        // queued outgoing data before writers wait
  std::size_t max_control_output = 64 * 1024;  // queued control frames before input pauses
};

}  // namespace orvantis::mux
