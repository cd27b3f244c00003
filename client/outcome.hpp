#pragma once
// How one connection attempt ended, for the reconnect loop.

#include <chrono>
#include <memory>
#include <optional>

#include "platform/error.hpp"

namespace orvantis::client {

// A connection already up with a reloaded set of tunnels, and its options.
struct Handover;

struct SessionOutcome {
  enum class Kind { ShutdownRequested, Reconnect, Fatal, Replaced };
  Kind kind = Kind::Reconnect;
  std::optional<std::chrono::milliseconds> delay;  // Reconnect only
  std::optional<Error> error;                      // Fatal: the error; Reconnect: why the connection ended
  std::shared_ptr<Handover> handover;              // Replaced only: the connection that takes over

  static SessionOutcome shutdown() { return {Kind::ShutdownRequested, std::nullopt, std::nullopt, nullptr}; }
  static SessionOutcome reconnect(Error why, std::optional<std::chrono::milliseconds> d = std::nullopt) {
    return {Kind::Reconnect, d, std::move(why), nullptr};
  }
  static SessionOutcome fatal(Error e) { return {Kind::Fatal, std::nullopt, std::move(e), nullptr}; }
  static SessionOutcome replaced(std::shared_ptr<Handover> next) {
    return {Kind::Replaced, std::nullopt, std::nullopt, std::move(next)};
  }
};

}  // namespace orvantis::client
