#pragma once
// How one connection attempt ended, for the reconnect loop.

#include <chrono>
#include <optional>

#include "platform/error.hpp"

namespace orvantis::client {

struct SessionOutcome {
  enum class Kind { ShutdownRequested, Reconnect, Fatal };
  Kind kind = Kind::Reconnect;
  std::optional<std::chrono::milliseconds> delay;  // Reconnect only
  std::optional<Error> error;                      // Fatal: the error; Reconnect: why the connection ended

  static SessionOutcome shutdown() { return {Kind::ShutdownRequested, std::nullopt, std::nullopt}; }
  static SessionOutcome reconnect(Error why, std::optional<std::chrono::milliseconds> d = std::nullopt) {
    return {Kind::Reconnect, d, std::move(why)};
  }
  static SessionOutcome fatal(Error e) { return {Kind::Fatal, std::nullopt, std::move(e)}; }
};

}  // namespace orvantis::client
