#include "net/http_head.hpp"

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include <algorithm>

namespace orvantis::net {
namespace {

namespace http = boost::beast::http;

template <bool IsRequest>
BodyFraming framing_of(const http::parser<IsRequest, http::empty_body>& parser) {
  if (parser.is_done()) return {};
  if (parser.chunked()) return {BodyFraming::Kind::Chunked, 0};
  if (auto n = parser.content_length()) return {*n == 0 ? BodyFraming::Kind::None : BodyFraming::Kind::Length, *n};
  return {BodyFraming::Kind::UntilClose, 0};
}

// Feeds the head to a parser; the bytes it took, nothing while incomplete.
template <bool IsRequest>
Expected<std::optional<std::size_t>, HeadError> parse(http::parser<IsRequest, http::empty_body>& parser,
                                                      std::span<const std::uint8_t> bytes) {
  parser.header_limit(static_cast<std::uint32_t>(kMaxHttpHead));
  parser.body_limit(boost::none);  // bodies pass by, never held
  parser.eager(false);
  boost::system::error_code ec;
  const std::size_t used = parser.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
  if (ec == http::error::need_more) {
    if (bytes.size() > kMaxHttpHead) return HeadError{HeadFault::TooLarge, {}};
    return std::optional<std::size_t>{};
  }
  if (ec == http::error::header_limit) return HeadError{HeadFault::TooLarge, {}};
  if (ec) return HeadError{HeadFault::Malformed, ec.message()};
  return std::optional<std::size_t>(used);
}

// Empty lines before a request line are allowed and ignored.
std::size_t empty_lines(std::span<const std::uint8_t> bytes) {
  std::size_t at = 0;
  while (at < bytes.size() && (bytes[at] == '\r' || bytes[at] == '\n') && at < kMaxHttpHead) ++at;
  return at;
}

}  // namespace

std::string http_version_text(unsigned version) {
  std::string out = "HTTP/";
  out += std::to_string(version / 10);
  out += '.';
  out += std::to_string(version % 10);
  return out;
}

std::string HeadError::text() const {
  if (fault == HeadFault::TooLarge) return "phần đầu HTTP quá lớn";
  return "phần đầu HTTP không hợp lệ: " + detail;
}

Preface http2_preface(std::span<const std::uint8_t> first_bytes) {
  const std::size_t n = std::min(first_bytes.size(), kHttp2Preface.size());
  if (!std::equal(first_bytes.begin(), first_bytes.begin() + static_cast<std::ptrdiff_t>(n), kHttp2Preface.begin()))
    return Preface::No;
  return n == kHttp2Preface.size() ? Preface::Yes : Preface::Maybe;
}

HeadRead<ReadRequest> read_request_head(std::span<const std::uint8_t> bytes) {
  const std::size_t skipped = empty_lines(bytes);
  http::request_parser<http::empty_body> parser;
  auto used = parse(parser, bytes.subspan(skipped));
  if (!used) return used.error();
  if (!*used) return std::optional<ReadRequest>{};
  ReadRequest read{{}, skipped + **used, framing_of(parser), parser.upgrade()};
  read.head = parser.release();
  return std::optional<ReadRequest>(std::move(read));
}

HeadRead<ReadResponse> read_response_head(std::span<const std::uint8_t> bytes, bool to_head) {
  http::response_parser<http::empty_body> parser;
  if (to_head) parser.skip(true);
  auto used = parse(parser, bytes);
  if (!used) return used.error();
  if (!*used) return std::optional<ReadResponse>{};
  ReadResponse read{{}, **used, framing_of(parser)};
  read.head = parser.release();
  return std::optional<ReadResponse>(std::move(read));
}

}  // namespace orvantis::net
