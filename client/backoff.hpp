#pragma once
// Reconnection waits: 2 s doubling to 60 s, reset after a session that lasted
// more than 10 s; an Edge-requested delay replaces the wait but still doubles.

#include "platform/backoff.hpp"

namespace orvantis::client {

using platform::Backoff;

// "More than 10 s" in whole milliseconds is "at least 10 001 ms".
inline Backoff session_backoff() {
  using std::chrono::milliseconds;
  return Backoff({milliseconds(2'000), milliseconds(60'000), milliseconds(10'001)});
}

}  // namespace orvantis::client
