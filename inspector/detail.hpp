#pragma once
// What the inspector keeps of one exchange beside its list row: both heads
// and the start of both bodies. Free of Asio and Beast, like the store.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvantis::inspector {

// Body bytes kept per message; the rest is only counted.
inline constexpr std::size_t kBodyKeep = 64 * 1024;

struct Header {
  std::string name;
  std::string value;
  bool operator==(const Header&) const = default;
};

struct CapturedBody {
  std::string kept;        // the first kBodyKeep bytes, chunked coding removed
  std::uint64_t size = 0;  // every body byte seen, kept or not
  bool dropped = false;    // kept bytes given up to hold the store's memory bound
  bool operator==(const CapturedBody&) const = default;
};

struct RequestDetail {
  std::string method;
  std::string target;
  std::string version;  // "HTTP/1.1"
  std::vector<Header> headers;
  CapturedBody body;
  bool complete = false;  // the whole message was seen
  bool operator==(const RequestDetail&) const = default;
};

struct ResponseDetail {
  std::uint16_t status = 0;
  std::string reason;
  std::string version;
  std::vector<Header> headers;
  CapturedBody body;
  bool complete = false;
  bool operator==(const ResponseDetail&) const = default;
};

struct ExchangeDetail {
  std::optional<RequestDetail> request;
  std::optional<ResponseDetail> response;
  // The capture gave up at its memory bound (what it read is kept);
  // forwarding went on untouched.
  bool limited = false;
  bool operator==(const ExchangeDetail&) const = default;
};

// What one header costs beside its text: the entry and its two strings.
inline constexpr std::size_t kHeaderOverhead = sizeof(Header);

// Bytes the detail holds (text, plus each header's overhead), for the
// store's memory bound. Bodies count their kept bytes, which dropping frees.
std::size_t memory_of(const ExchangeDetail& detail);

// Gives up the kept body bytes (sizes stay) and returns how many were freed.
std::size_t drop_bodies(ExchangeDetail& detail);

// Memory shared by the captures in progress (one per open HTTP connection):
// a capture takes bytes as it grows and gives them back when it ends, and
// gives up (ExchangeDetail::limited) when the budget has none left.
class CaptureBudget {
 public:
  explicit CaptureBudget(std::size_t limit) : limit_(limit) {}
  CaptureBudget(const CaptureBudget&) = delete;
  CaptureBudget& operator=(const CaptureBudget&) = delete;

  bool take(std::size_t bytes);
  // Counts bytes already held, even past the limit.
  void add(std::size_t bytes) { held_.fetch_add(bytes, std::memory_order_relaxed); }
  void give_back(std::size_t bytes) { held_.fetch_sub(bytes, std::memory_order_relaxed); }
  std::size_t held() const { return held_.load(std::memory_order_relaxed); }
  std::size_t limit() const { return limit_; }

 private:
  std::atomic<std::size_t> held_{0};
  const std::size_t limit_;
};

}  // namespace orvantis::inspector
