#pragma once
// Values shared between the newt supervisor and whoever runs or watches it.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "control/records.hpp"
#include "platform/change_feed.hpp"

namespace orvantis::pangolin {

struct SupervisorConfig {
  std::filesystem::path executable;
  control::NewtGrant grant;
};

struct NewtStatus {
  enum class Kind { Starting, Connected, Retrying, Stopped };
  Kind kind = Kind::Starting;
  std::string message;  // why, for Retrying

  static NewtStatus starting() { return {}; }
  static NewtStatus connected() { return {Kind::Connected, {}}; }
  static NewtStatus retrying(std::string why) { return {Kind::Retrying, std::move(why)}; }
  static NewtStatus stopped() { return {Kind::Stopped, {}}; }
  bool operator==(const NewtStatus&) const = default;
};

using StatusFeed = ChangeFeed<NewtStatus>;

// Time as the back-off sees it; tests replace both halves.
struct SupervisorClock {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)> sleep;
  static SupervisorClock real();
};

}  // namespace orvantis::pangolin
