#include "inspector/capture.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include "net/http_head.hpp"

namespace orvantis::inspector {
namespace {

namespace http = boost::beast::http;
using boost::beast::string_view;
using boost::system::error_code;

constexpr auto kHeadLimit = static_cast<std::uint32_t>(net::kMaxHttpHead);
// Everything one direction may hold, parsed or not: a head at its limit with
// the entries of its headers, a full kept body with the string's growth, and
// bytes waiting for the parser. Past it the capture gives up on the direction.
constexpr std::size_t kDirectionLimit = 256 * 1024;

// The capacity a string takes to hold `need` bytes (it doubles as it grows).
std::size_t grown(std::size_t capacity, std::size_t need) {
  return need <= capacity ? capacity : std::max(need, 2 * capacity);
}

// The bytes one direction holds, taken from the shared budget as they grow
// and given back when the direction ends.
class Ledger {
 public:
  explicit Ledger(CaptureBudget* budget) : budget_(budget) {}
  ~Ledger() { give_back(held_); }
  Ledger(const Ledger&) = delete;
  Ledger& operator=(const Ledger&) = delete;

  // False, holding nothing more, when the direction's limit or the shared
  // budget has no room for `bytes`.
  bool take(std::size_t bytes) {
    if (bytes > kDirectionLimit - std::min(held_, kDirectionLimit)) return false;
    if (budget_ && !budget_->take(bytes)) return false;
    held_ += bytes;
    return true;
  }
  void give_back(std::size_t bytes) {
    bytes = std::min(bytes, held_);
    held_ -= bytes;
    if (budget_) budget_->give_back(bytes);
  }
  // Brings the count to what a string really grew by, after the estimate
  // (they differ only if the library grows strings another way).
  void settle(std::size_t estimated, std::size_t actual) {
    if (actual < estimated) give_back(estimated - actual);
    if (actual <= estimated) return;
    held_ += actual - estimated;
    if (budget_) budget_->add(actual - estimated);
  }

 private:
  CaptureBudget* budget_;
  std::size_t held_ = 0;
};

// Appends `bytes` to `to` if the ledger has room for the growth.
bool append_counted(std::string& to, string_view bytes, Ledger& ledger) {
  const std::size_t before = to.capacity();
  const std::size_t estimate = grown(before, to.size() + bytes.size()) - before;
  if (estimate != 0 && !ledger.take(estimate)) return false;
  to.append(bytes.data(), bytes.size());
  ledger.settle(estimate, to.capacity() - before);
  return true;
}

// Fills a RequestDetail or ResponseDetail as Beast reads the message. Each
// piece it keeps is counted in the ledger first; when there is no room, the
// parse stops with `limited` set.
template <bool IsRequest, class Detail>
class Parser : public http::basic_parser<IsRequest> {
 public:
  Parser(Detail& detail, Ledger& ledger, bool& limited) : detail_(detail), ledger_(ledger), limited_(limited) {
    this->header_limit(kHeadLimit);
    this->body_limit(boost::none);  // bodies are counted, never held whole
    this->eager(true);
  }

 private:
  // A header costs its text and its entry, twice over for the list's growth.
  bool room_for(std::size_t text, error_code& ec) {
    if (ledger_.take(text + 2 * kHeaderOverhead)) return true;
    limited_ = true;
    ec = http::error::header_limit;
    return false;
  }
  void on_request_impl(http::verb, string_view method, string_view target, int version, error_code& ec) override {
    if (!room_for(method.size() + target.size(), ec)) return;
    if constexpr (IsRequest) {
      detail_.method.assign(method.data(), method.size());
      detail_.target.assign(target.data(), target.size());
    }
    detail_.version = net::http_version_text(static_cast<unsigned>(version));
  }
  void on_response_impl(int code, string_view reason, int version, error_code& ec) override {
    if (!room_for(reason.size(), ec)) return;
    if constexpr (!IsRequest) {
      detail_.status = static_cast<std::uint16_t>(code);
      detail_.reason.assign(reason.data(), reason.size());
    }
    detail_.version = net::http_version_text(static_cast<unsigned>(version));
  }
  void on_field_impl(http::field, string_view name, string_view value, error_code& ec) override {
    if (!room_for(name.size() + value.size(), ec)) return;
    detail_.headers.push_back({std::string(name), std::string(value)});
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(string_view body, error_code& ec) override {
    keep(body, ec);
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) override {
    keep(body, ec);
    return body.size();
  }
  void on_finish_impl(error_code&) override { detail_.complete = true; }

  void keep(string_view bytes, error_code& ec) {
    CapturedBody& body = detail_.body;
    body.size += bytes.size();
    const std::size_t room = kBodyKeep - std::min(kBodyKeep, body.kept.size());
    if (append_counted(body.kept, bytes.substr(0, std::min(room, bytes.size())), ledger_)) return;
    limited_ = true;
    ec = http::error::body_limit;
  }

  Detail& detail_;
  Ledger& ledger_;
  bool& limited_;
};

// One direction: bytes in, the first message out. Bytes the parser cannot
// take yet (a head split over chunks, a chunk line) wait in `pending_`, which
// the ledger bounds like everything else the direction holds.
template <bool IsRequest, class Detail>
class Direction {
 public:
  explicit Direction(CaptureBudget* budget) : ledger_(budget) {}

  void feed(std::string_view bytes) {
    if (settled_) return;
    if (!parser_) start();
    if (pending_.empty()) {
      const std::size_t used = put(bytes);
      if (!settled_ && !append_counted(pending_, bytes.substr(used), ledger_)) give_up();
    } else {
      if (!append_counted(pending_, bytes, ledger_)) return give_up();
      pending_.erase(0, put(pending_));
    }
    if (settled_) release_pending();
  }

  void end() {
    if (settled_ || !parser_) return;
    error_code ec;
    parser_->put_eof(ec);
    settled_ = true;
    release_pending();
  }

  bool settled() const { return settled_; }
  bool started() const { return parser_.has_value(); }
  bool limited() const { return limited_; }
  const Detail& detail() const { return detail_; }
  void skip_body() { skip_ = true; }

 private:
  void start() {
    detail_ = Detail{};
    parser_.emplace(detail_, ledger_, limited_);
    parser_->skip(skip_);
  }

  void give_up() {
    limited_ = true;
    settled_ = true;
    release_pending();
  }

  void release_pending() {
    const std::size_t held = pending_.capacity();
    std::string().swap(pending_);
    ledger_.give_back(held - pending_.capacity());
  }

  // Feeds what the parser takes; returns the bytes used.
  std::size_t put(std::string_view bytes) {
    std::size_t used = 0;
    while (!settled_ && used < bytes.size()) {
      error_code ec;
      const std::size_t n = parser_->put(boost::asio::buffer(bytes.data() + used, bytes.size() - used), ec);
      used += n;
      if (ec == http::error::need_more) break;
      if (ec) {
        settled_ = true;  // not HTTP, or past the limits: keep what was read
        break;
      }
      if (parser_->is_done()) {
        if (!informational()) {
          settled_ = true;
          break;
        }
        start();  // "100 Continue" and the like come before the real response
      }
      if (n == 0) break;
    }
    return used;
  }

  bool informational() const {
    if constexpr (IsRequest) {
      return false;
    } else {
      return detail_.status >= 100 && detail_.status < 200 && detail_.status != 101;
    }
  }

  Ledger ledger_;  // first in, last out: it outlives what it counts
  Detail detail_;
  std::optional<Parser<IsRequest, Detail>> parser_;
  std::string pending_;
  bool settled_ = false;
  bool skip_ = false;
  bool limited_ = false;
};

}  // namespace

struct ExchangeCapture::Impl {
  explicit Impl(CaptureBudget* budget) : request(budget), response(budget) {}
  Direction<true, RequestDetail> request;
  Direction<false, ResponseDetail> response;
};

ExchangeCapture::ExchangeCapture(CaptureBudget* budget) : impl_(std::make_unique<Impl>(budget)) {}
ExchangeCapture::~ExchangeCapture() = default;

namespace {
std::string_view text_of(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}
}  // namespace

void ExchangeCapture::request_bytes(std::span<const std::uint8_t> bytes) { impl_->request.feed(text_of(bytes)); }

void ExchangeCapture::response_bytes(std::span<const std::uint8_t> bytes) {
  // The answer to HEAD announces a body it does not carry.
  if (!impl_->response.started() && impl_->request.detail().method == "HEAD") impl_->response.skip_body();
  impl_->response.feed(text_of(bytes));
}

void ExchangeCapture::response_ended() { impl_->response.end(); }

bool ExchangeCapture::response_settled() const { return impl_->response.settled(); }

bool ExchangeCapture::response_body_full() const { return impl_->response.detail().body.kept.size() >= kBodyKeep; }

ExchangeDetail ExchangeCapture::detail() const {
  ExchangeDetail out;
  if (!impl_->request.detail().method.empty()) out.request = impl_->request.detail();
  if (!impl_->response.detail().version.empty()) out.response = impl_->response.detail();
  out.limited = impl_->request.limited() || impl_->response.limited();
  return out;
}

}  // namespace orvantis::inspector
