#pragma once
// The deadline of a visitor's request head on the HTTP paths: a head that is
// not complete in time is answered 408 and the connection closes, so a
// visitor that sends a byte and stops holds no stream and no connection to
// the service.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "platform/clock.hpp"
#include "platform/error.hpp"

namespace orvantis::client {

// A head is a few hundred bytes, which the slowest mobile link sends in a
// second or two; 30 s leaves room for a link that stalls on the way while a
// stuck visitor holds its slot no longer than that.
inline constexpr std::chrono::seconds kHeadDeadline{30};

// What a path without a page of its own answers then.
inline constexpr std::string_view kHeadTimeoutAnswer =
    "HTTP/1.1 408 Request Timeout\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// A request head's deadline, counted from its first byte (a stream on which
// nothing comes is idle, not late). A plain HTTP copy watches the first head
// (complete once its blank line has passed, moot once the service answers);
// the HTTP-aware relay, which parses every head, restarts it for each one.
// Both directions of one stream share it (on one strand).
class HeadDeadline {
 public:
  // The request bytes as they go to the service. Past 64 KiB without the
  // head's end the service has refused it long since: no more looking.
  void feed(std::span<const std::uint8_t> bytes) {
    static constexpr std::string_view kEnd = "\r\n\r\n";
    static constexpr std::size_t kLongestHead = 64 * 1024;
    if (!bytes.empty() && !started_) restart();
    for (const std::uint8_t byte : bytes) {
      if (matched_ == kEnd.size()) return;
      matched_ = static_cast<char>(byte) == kEnd[matched_] ? matched_ + 1 : (byte == '\r' ? 1 : 0);
    }
    fed_ += bytes.size();
    if (fed_ > kLongestHead) complete();
  }
  void answered() { answered_ = true; }
  void complete() { matched_ = 4; }
  void restart() {
    due_ = platform::steady_now() + kHeadDeadline;
    started_ = true;
    matched_ = 0;
    fed_ = 0;
    answered_ = false;
  }
  // Neither complete nor answered: its bytes are still to be fed.
  bool open() const { return matched_ != 4 && !answered_; }
  // Begun, and still open.
  bool watching() const { return started_ && open(); }
  std::chrono::milliseconds left() const {
    const auto rest = std::chrono::ceil<std::chrono::milliseconds>(due_ - platform::steady_now());
    return std::max(rest, std::chrono::milliseconds(0));
  }
  // Marks the head late; what the path that gave up on it reports.
  Error expire() {
    expired_ = true;
    std::string text = "phần đầu yêu cầu HTTP chưa đến đủ trong ";
    text.append(std::to_string(kHeadDeadline.count())).append(" giây");
    return Error(std::move(text));
  }
  bool expired() const { return expired_; }

 private:
  platform::Clock::TimePoint due_{};
  bool started_ = false;
  std::size_t matched_ = 0;
  std::size_t fed_ = 0;
  bool answered_ = false;
  bool expired_ = false;
};

}  // namespace orvantis::client
