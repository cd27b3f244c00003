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

}  // namespace orvantis::pangolin
