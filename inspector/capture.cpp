#include "inspector/capture.hpp"

#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

namespace orvantis::inspector {
namespace {

namespace http = boost::beast::http;
using boost::beast::string_view;
using boost::system::error_code;

// Heads larger than this are not HTTP the inspector wants to show.
constexpr std::uint32_t kHeadLimit = 32 * 1024;

std::string version_text(int version) {
  return "HTTP/" + std::to_string(version / 10) + "." + std::to_string(version % 10);
}

void keep(CapturedBody& body, string_view bytes) {
  body.size += bytes.size();
  const std::size_t room = kBodyKeep - std::min(kBodyKeep, body.kept.size());
  body.kept.append(bytes.data(), std::min(room, bytes.size()));
}

// Fills a RequestDetail or ResponseDetail as Beast reads the message.
template <bool IsRequest, class Detail>
class Parser : public http::basic_parser<IsRequest> {
 public:
  explicit Parser(Detail& detail) : detail_(detail) {
    this->header_limit(kHeadLimit);
    this->body_limit(boost::none);  // bodies are counted, never held whole
    this->eager(true);
  }

 private:
  void on_request_impl(http::verb, string_view method, string_view target, int version, error_code&) override {
    if constexpr (IsRequest) {
      detail_.method.assign(method.data(), method.size());
      detail_.target.assign(target.data(), target.size());
    }
    detail_.version = version_text(version);
  }
  void on_response_impl(int code, string_view reason, int version, error_code&) override {
    if constexpr (!IsRequest) {
      detail_.status = static_cast<std::uint16_t>(code);
      detail_.reason.assign(reason.data(), reason.size());
    }
    detail_.version = version_text(version);
  }
  void on_field_impl(http::field, string_view name, string_view value, error_code&) override {
    detail_.headers.push_back({std::string(name), std::string(value)});
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(string_view body, error_code&) override {
    keep(detail_.body, body);
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code&) override {
    keep(detail_.body, body);
    return body.size();
  }
  void on_finish_impl(error_code&) override { detail_.complete = true; }

  Detail& detail_;
};

// One direction: bytes in, the first message out. Bytes the parser cannot
// take yet (a head split over chunks) wait in `pending_`.
template <bool IsRequest, class Detail>
class Direction {
 public:
  void feed(std::string_view bytes) {
    if (settled_) return;
    if (!parser_) start();
    if (pending_.empty()) {
      const std::size_t used = put(bytes);
      if (!settled_) pending_.assign(bytes.substr(used));
    } else {
      pending_.append(bytes);
      pending_.erase(0, put(pending_));
    }
    if (settled_) pending_.clear();
  }

  void end() {
    if (settled_ || !parser_) return;
    error_code ec;
    parser_->put_eof(ec);
    settled_ = true;
  }

  bool settled() const { return settled_; }
  bool started() const { return parser_.has_value(); }
  const Detail& detail() const { return detail_; }
  void skip_body() { skip_ = true; }

 private:
  void start() {
    detail_ = Detail{};
    parser_.emplace(detail_);
    parser_->skip(skip_);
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

  Detail detail_;
  std::optional<Parser<IsRequest, Detail>> parser_;
  std::string pending_;
  bool settled_ = false;
  bool skip_ = false;
};

}  // namespace

struct ExchangeCapture::Impl {
  Direction<true, RequestDetail> request;
  Direction<false, ResponseDetail> response;
};

ExchangeCapture::ExchangeCapture() : impl_(std::make_unique<Impl>()) {}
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
  return out;
}

}  // namespace orvantis::inspector
