#pragma once
// Keeps newt running: starts it, logs its output without the secret,
// publishes a status, restarts it with a back-off, and stops it on request.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>

#include "pangolin/newt_status.hpp"
#include "platform/change_feed.hpp"
#include "platform/clock.hpp"
#include "platform/error.hpp"
#include "platform/log.hpp"

namespace orvantis::pangolin {

inline constexpr std::chrono::milliseconds kFirstDelay{2'000};
inline constexpr std::chrono::milliseconds kMaxDelay{30'000};
inline constexpr std::chrono::milliseconds kLongRun{10'000};
inline constexpr std::chrono::milliseconds kUpForConnected{3'000};
inline constexpr std::chrono::milliseconds kStopGrace{3'000};

const log::Target& supervisor_log();

// Ends only once `stop` has been raised. Run it on a strand: its parts share state.
boost::asio::awaitable<void> run_newt_supervisor(SupervisorConfig config, Signal stop, StatusFeed status,
                                                 platform::Clock clock);

struct SupervisorHandle {
  Signal stop;  // raise to stop
  StatusFeed status;
  Signal finished;  // raised when the supervisor task has ended
};

SupervisorHandle start_newt_supervisor(const boost::asio::any_io_executor& ex, SupervisorConfig config);
SupervisorHandle start_newt_supervisor(const boost::asio::any_io_executor& ex, SupervisorConfig config,
                                       platform::Clock clock);

// Console modes: runs the supervisor until Ctrl+C, then returns success.
boost::asio::awaitable<Status> run_newt_until_interrupted(SupervisorConfig config);

}  // namespace orvantis::pangolin
