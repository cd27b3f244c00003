#pragma once
// The inspector's records of one HTTP tunnel connection: a record for every
// exchange the splitter finds (a keep-alive connection's requests each get
// their own, with duration and byte counts), and the detail of each.

#include <deque>
#include <memory>
#include <optional>

#include "client/http_exchanges.hpp"
#include "inspector/capture.hpp"
#include "inspector/store.hpp"
#include "platform/clock.hpp"
#include "proto/stream_header.hpp"

namespace orvantis::client {

class ConnectionRecorder final : public ExchangeEvents {
 public:
  ConnectionRecorder(inspector::InspectorStore& store, const proto::TcpStream& header)
      : store_(store), header_(header) {}
  ConnectionRecorder(const ConnectionRecorder&) = delete;
  ConnectionRecorder& operator=(const ConnectionRecorder&) = delete;

  // The bytes as the origin and as the visitor receive them.
  void request(std::span<const std::uint8_t> bytes) { splitter_.request(bytes); }
  void response(std::span<const std::uint8_t> bytes) { splitter_.response(bytes); }
  // The connection ended: every exchange still open gets its final figures.
  void finish();

  void request_started(std::size_t exchange, const RequestStart& start) override;
  void request_bytes(std::size_t exchange, std::span<const std::uint8_t> bytes) override;
  void response_started(std::size_t exchange, std::uint16_t status) override;
  void response_bytes(std::size_t exchange, std::span<const std::uint8_t> bytes) override;
  void response_ended(std::size_t exchange) override;

 private:
  struct Exchange {
    RequestStart start;
    platform::Clock::TimePoint t0;
    std::unique_ptr<inspector::ExchangeCapture> capture;  // none for HTTP/2
    std::uint16_t status = 0;
    bool answered = false;
    std::uint64_t req_bytes = 0;
    std::uint64_t resp_bytes = 0;
    std::optional<std::uint64_t> record_id;
    bool ended = false;
  };

  Exchange* find(std::size_t exchange);
  inspector::InspectorRecord record_of(const Exchange& e) const;
  inspector::ExchangeDetail detail_of(const Exchange& e) const;
  void close(Exchange& e);

  inspector::InspectorStore& store_;
  const proto::TcpStream& header_;
  ExchangeSplitter splitter_{*this};
  std::deque<Exchange> open_;  // exchanges not yet closed, oldest first
  std::size_t first_ = 0;      // the number of open_.front()
};

}  // namespace orvantis::client
