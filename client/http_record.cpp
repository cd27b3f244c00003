#include "client/http_record.hpp"

#include <chrono>

namespace orvantis::client {
namespace {

std::uint64_t ms_since(platform::Clock::TimePoint t0) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(platform::steady_now() - t0).count());
}

}  // namespace

ConnectionRecorder::Exchange* ConnectionRecorder::find(std::size_t exchange) {
  if (exchange < first_ || exchange - first_ >= open_.size()) return nullptr;
  Exchange& e = open_[exchange - first_];
  return e.ended ? nullptr : &e;
}

inspector::InspectorRecord ConnectionRecorder::record_of(const Exchange& e) const {
  return {0,        header_.tunnel_id, {},          e.start.method, e.start.path,   e.start.host,
          e.status, ms_since(e.t0),    e.req_bytes, e.resp_bytes,   header_.peer_ip};
}

inspector::ExchangeDetail ConnectionRecorder::detail_of(const Exchange& e) const {
  if (e.capture) return e.capture->detail();
  inspector::ExchangeDetail detail;
  detail.request = inspector::RequestDetail{e.start.method, e.start.path, e.start.version, {}, {}, false};
  return detail;
}

void ConnectionRecorder::request_started(std::size_t exchange, const RequestStart& start) {
  if (exchange != first_ + open_.size()) return;
  Exchange e;
  e.start = start;
  e.t0 = platform::steady_now();
  if (start.version != "HTTP/2") e.capture = std::make_unique<inspector::ExchangeCapture>(&store_.captures());
  open_.push_back(std::move(e));
}

void ConnectionRecorder::request_bytes(std::size_t exchange, std::span<const std::uint8_t> bytes) {
  Exchange* e = find(exchange);
  if (!e) return;
  e->req_bytes += bytes.size();
  if (e->capture) e->capture->request_bytes(bytes);
}

void ConnectionRecorder::response_started(std::size_t exchange, std::uint16_t status) {
  Exchange* e = find(exchange);
  if (!e || e->answered) return;
  e->status = status;
  e->answered = true;
}

// The record is made with the answer's first bytes (so the store sees the
// time to the first byte); the detail follows as the answer settles.
void ConnectionRecorder::response_bytes(std::size_t exchange, std::span<const std::uint8_t> bytes) {
  Exchange* e = find(exchange);
  if (!e || bytes.empty()) return;
  e->resp_bytes += bytes.size();
  if (!e->capture) {
    if (!e->record_id) e->record_id = store_.record_request(record_of(*e));
    if (e->record_id && e->resp_bytes == bytes.size()) store_.attach_detail(*e->record_id, detail_of(*e));
    return;
  }
  if (e->capture->response_settled()) return;
  const bool was_full = e->capture->response_body_full();
  e->capture->response_bytes(bytes);
  const bool first = !e->record_id.has_value();
  if (first && e->answered) e->record_id = store_.record_request(record_of(*e));
  if (e->record_id && (first || e->capture->response_settled() || e->capture->response_body_full() != was_full))
    store_.attach_detail(*e->record_id, detail_of(*e));
}

void ConnectionRecorder::response_ended(std::size_t exchange) {
  Exchange* e = find(exchange);
  if (!e) return;
  close(*e);
  while (!open_.empty() && open_.front().ended) {
    open_.pop_front();
    ++first_;
  }
}

void ConnectionRecorder::close(Exchange& e) {
  e.ended = true;
  if (e.capture) e.capture->response_ended();
  if (e.record_id) {
    store_.update_request(*e.record_id, ms_since(e.t0), e.req_bytes, e.resp_bytes);
    store_.attach_detail(*e.record_id, detail_of(e));
  } else if (e.req_bytes != 0 || e.resp_bytes != 0) {
    const auto id = store_.record_request(record_of(e));
    store_.attach_detail(id, detail_of(e));
  }
  e.capture.reset();  // gives its bytes back to the shared budget
}

void ConnectionRecorder::finish() {
  splitter_.finish();
  for (Exchange& e : open_)
    if (!e.ended) close(e);
  open_.clear();
}

}  // namespace orvantis::client
