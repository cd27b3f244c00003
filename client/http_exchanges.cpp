#include "client/http_exchanges.hpp"

#include <algorithm>

#include "platform/text.hpp"

namespace orvantis::client {
namespace {

namespace http = boost::beast::http;

std::optional<std::string> host_of(const net::RequestHead& head) {
  const auto found = head.find(http::field::host);
  if (found == head.end()) return std::nullopt;
  const auto value = found->value();
  return std::string(text::trim_ascii(std::string_view(value.data(), value.size())));
}

}  // namespace

template <class Run>
void ExchangeSplitter::feed(Side& side, std::span<const std::uint8_t> bytes, Run run) {
  if (side.pending.empty()) {
    const std::size_t used = run(bytes);
    side.pending.assign(bytes.begin() + static_cast<std::ptrdiff_t>(used), bytes.end());
    return;
  }
  std::vector<std::uint8_t> all = std::move(side.pending);
  side.pending.clear();
  all.insert(all.end(), bytes.begin(), bytes.end());
  const std::size_t used = run(std::span<const std::uint8_t>(all));
  side.pending.assign(all.begin() + static_cast<std::ptrdiff_t>(used), all.end());
}

void ExchangeSplitter::request(std::span<const std::uint8_t> bytes) {
  feed(requests_, bytes, [this](std::span<const std::uint8_t> b) { return run(true, b); });
}

void ExchangeSplitter::response(std::span<const std::uint8_t> bytes) {
  feed(responses_, bytes, [this](std::span<const std::uint8_t> b) { return run(false, b); });
}

void ExchangeSplitter::finish() {
  if (!requests_.pending.empty()) {
    ensure_started();
    events_.request_bytes(newest(), requests_.pending);
    requests_.pending.clear();
  }
  if (!responses_.pending.empty()) {
    ensure_started();
    events_.response_bytes(answering(), responses_.pending);
    responses_.pending.clear();
  }
  if (response_open_) events_.response_ended(answering());
  response_open_ = false;
}

// Returns the bytes used; stops early only at an unfinished head.
std::size_t ExchangeSplitter::run(bool up, std::span<const std::uint8_t> bytes) {
  Side& side = up ? requests_ : responses_;
  std::size_t used = 0;
  while (used < bytes.size()) {
    const auto rest = bytes.subspan(used);
    if (side.mode == Mode::Opaque) {
      ensure_started();
      if (!up && !response_open_) events_.response_started(answering(), 0);
      response_open_ = response_open_ || !up;
      report(up, rest);
      return bytes.size();
    }
    if (side.mode == Mode::Body) {
      auto n = side.body.feed(rest);
      if (!n) {
        side.mode = Mode::Opaque;
        continue;
      }
      report(up, rest.first(*n));
      used += *n;
      if (side.body.done() && up) side.mode = Mode::Heads;
      if (side.body.done() && !up) end_response();
      continue;
    }
    const std::size_t n = up ? request_head(rest) : response_head(rest);
    if (n == 0 && side.mode == Mode::Heads) return used;
    used += n;
  }
  return used;
}

void ExchangeSplitter::report(bool up, std::span<const std::uint8_t> bytes) {
  if (up) events_.request_bytes(newest(), bytes);
  else events_.response_bytes(answering(), bytes);
}

std::size_t ExchangeSplitter::request_head(std::span<const std::uint8_t> bytes) {
  if (first_) {
    const net::Preface preface = net::http2_preface(bytes);
    if (preface == net::Preface::Maybe) return 0;
    first_ = false;
    if (preface == net::Preface::Yes) {
      start_request({"PRI", "*", std::nullopt, "HTTP/2"}, {});
      opaque();
      return 0;
    }
  }
  if (started_ - answered_ >= kMaxOpen) {
    requests_.mode = Mode::Opaque;
    return 0;
  }
  auto read = net::read_request_head(bytes);
  if (!read) {
    ensure_started();
    requests_.mode = Mode::Opaque;
    return 0;
  }
  if (!*read) return 0;
  const net::ReadRequest& got = **read;
  const auto method = got.head.method_string();
  const auto target = got.head.target();
  start_request({std::string(method.data(), method.size()), std::string(target.data(), target.size()),
                 host_of(got.head), net::http_version_text(got.head.version())},
                {got.head.method() == http::verb::head, got.upgrade});
  events_.request_bytes(newest(), bytes.first(got.size));
  requests_.body = BodyTracker::of(got.body);
  requests_.mode = requests_.body.done() ? Mode::Heads : Mode::Body;
  return got.size;
}

std::size_t ExchangeSplitter::response_head(std::span<const std::uint8_t> bytes) {
  const Asked asked = asked_.empty() ? Asked{} : asked_.front();
  auto read = net::read_response_head(bytes, asked.head);
  if (!read) {
    responses_.mode = Mode::Opaque;
    return 0;
  }
  if (!*read) return 0;
  const net::ReadResponse& got = **read;
  const auto status = static_cast<std::uint16_t>(got.head.result_int());
  ensure_started();
  const std::size_t exchange = answering();
  const bool interim = status >= 100 && status < 200 && !(status == 101 && asked.upgrade);
  if (!interim && !response_open_) events_.response_started(exchange, status);
  response_open_ = response_open_ || !interim;
  events_.response_bytes(exchange, bytes.first(got.size));
  if (interim) return got.size;
  if (status == 101) {
    opaque();  // both ways, to the end of the connection
    return got.size;
  }
  responses_.body = BodyTracker::of(got.body);
  if (responses_.body.done()) end_response();
  else responses_.mode = Mode::Body;
  return got.size;
}

void ExchangeSplitter::end_response() {
  events_.response_ended(answering());
  if (answered_ < started_) {
    ++answered_;
    asked_.pop_front();
  }
  response_open_ = false;
  responses_.mode = Mode::Heads;
}

void ExchangeSplitter::start_request(const RequestStart& start, Asked asked) {
  events_.request_started(started_, start);
  asked_.push_back(asked);
  ++started_;
}

void ExchangeSplitter::ensure_started() {
  if (started_ == 0) start_request({"HTTP", "/", std::nullopt, ""}, {});
}

void ExchangeSplitter::opaque() {
  requests_.mode = Mode::Opaque;
  responses_.mode = Mode::Opaque;
}

}  // namespace orvantis::client
