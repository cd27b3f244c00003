#pragma once
// Splits an HTTP/1 connection into its exchanges (each request and the answer
// to it) from the bytes of both directions as they pass, so the inspector
// records every request of a keep-alive connection. No I/O, nothing held but
// an unfinished head. Bytes that are not HTTP/1, an upgrade, a connection
// that opens with the HTTP/2 preface, or too many unanswered requests end the
// splitting: what follows belongs to the newest exchange.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "client/http_body.hpp"

namespace orvantis::client {

struct RequestStart {
  std::string method;
  std::string path;
  std::optional<std::string> host;
  std::string version;  // "HTTP/1.1", or "HTTP/2" for a connection with the preface
  bool operator==(const RequestStart&) const = default;
};

// What the splitter reports; exchanges are numbered from 0 in request order.
class ExchangeEvents {
 public:
  virtual ~ExchangeEvents() = default;
  virtual void request_started(std::size_t exchange, const RequestStart& start) = 0;
  virtual void request_bytes(std::size_t exchange, std::span<const std::uint8_t> bytes) = 0;
  // The final answer's head (interim ones are bytes of the exchange only).
  virtual void response_started(std::size_t exchange, std::uint16_t status) = 0;
  virtual void response_bytes(std::size_t exchange, std::span<const std::uint8_t> bytes) = 0;
  virtual void response_ended(std::size_t exchange) = 0;
};

class ExchangeSplitter {
 public:
  // Past this many unanswered requests the rest is not split further.
  static constexpr std::size_t kMaxOpen = 32;

  explicit ExchangeSplitter(ExchangeEvents& events) : events_(events) {}

  void request(std::span<const std::uint8_t> bytes);
  void response(std::span<const std::uint8_t> bytes);
  // The connection ended: unfinished heads count as bytes of their exchange.
  void finish();

 private:
  enum class Mode { Heads, Body, Opaque };
  struct Side {
    Mode mode = Mode::Heads;
    BodyTracker body = BodyTracker::none();
    std::vector<std::uint8_t> pending;  // an unfinished head
  };
  struct Asked {
    bool head = false;
    bool upgrade = false;
  };

  template <class Run>
  void feed(Side& side, std::span<const std::uint8_t> bytes, Run run);
  std::size_t run(bool up, std::span<const std::uint8_t> bytes);
  void report(bool up, std::span<const std::uint8_t> bytes);
  std::size_t request_head(std::span<const std::uint8_t> bytes);
  std::size_t response_head(std::span<const std::uint8_t> bytes);
  std::size_t newest() const { return started_ == 0 ? 0 : started_ - 1; }
  std::size_t answering() const { return std::min(answered_, newest()); }
  void start_request(const RequestStart& start, Asked asked);
  void end_response();
  void opaque();
  void ensure_started();

  ExchangeEvents& events_;
  Side requests_;
  Side responses_;
  std::deque<Asked> asked_;  // requests not yet answered
  std::size_t started_ = 0;
  std::size_t answered_ = 0;
  bool first_ = true;
  bool response_open_ = false;  // the answer being read has started
};

}  // namespace orvantis::client
