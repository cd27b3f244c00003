#pragma once
// Events that may mean the machine is on another network: a change of its
// addresses or routes (netlink on Linux, NotifyIpInterfaceChange on Windows)
// and a jump between the monotonic and the wall clock (a sleep and a wake).
// Each one raises the version of `changes`; an open connection then checks
// at once that its peer still answers.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>

#include "platform/change_feed.hpp"
#include "platform/clock.hpp"

namespace orvantis::platform {

using NetworkChanges = ChangeFeed<std::uint64_t>;

// How the clocks are compared: each period, the wall clock may run ahead of
// the monotonic one (which stands still in a sleep) by less than `jump`.
struct ClockJumpCheck {
  std::chrono::milliseconds period{5'000};
  std::chrono::milliseconds jump{10'000};
};

// Whether the wall clock moved more than `jump` away from the monotonic
// clock between two readings (forward or back).
bool clocks_jumped(Clock::TimePoint steady_before, Clock::TimePoint steady_after, Clock::WallTime wall_before,
                   Clock::WallTime wall_after, std::chrono::milliseconds jump);

// The clocks' part of the watch: compares them each period until `stopped`,
// raising the version of `changes` at a jump.
boost::asio::awaitable<void> watch_clocks(std::shared_ptr<NetworkChanges> changes, ClockJumpCheck check,
                                          Signal stopped);

class NetworkWatch {
 public:
  // Starts watching on `ex` until stop() or the end of the context. Where the
  // system's notification cannot be had, only the clocks are watched.
  static std::shared_ptr<NetworkWatch> start(const boost::asio::any_io_executor& ex, ClockJumpCheck clocks = {});
  virtual ~NetworkWatch() = default;

  const std::shared_ptr<NetworkChanges>& changes() const { return changes_; }
  virtual void stop() = 0;

 protected:
  std::shared_ptr<NetworkChanges> changes_ = std::make_shared<NetworkChanges>(0);
  void changed() { changes_->set(changes_->get() + 1); }
};

}  // namespace orvantis::platform
