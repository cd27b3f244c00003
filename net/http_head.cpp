/*
 * Parses the head of an HTTP/1 message with Beast and reports its size, body framing and content.
 * The read_ functions build a full header object, while the scan_ functions run the same parsing
 * through Scanner and keep just a few facts. Each call starts a new parser, so after an incomplete
 * result the caller passes the bytes again from the start, with more added. All four go through
 * parse() and then framing_of(), which reads the state that parse() leaves in the parser.
 */
#include "net/http_head.hpp"

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include <algorithm>
#include <functional>

namespace orvantis::net {
namespace {

namespace http = boost::beast::http;

template <bool IsRequest>
BodyFraming framing_of(const http::basic_parser<IsRequest>& parser) {
  // The order of these tests matters: the parser is done when no body follows, even if the head
  // names a length. A 304 with Content-Length: 100 ends here; testing the length first would
  // announce 100 bytes that never come. A request with neither a length nor chunking is done as
  // well, which leaves UntilClose to responses.
  if (parser.is_done()) return {};
  if (parser.chunked()) return {BodyFraming::Kind::Chunked, 0};
  if (auto n = parser.content_length()) return {*n == 0 ? BodyFraming::Kind::None : BodyFraming::Kind::Length, *n};
  return {BodyFraming::Kind::UntilClose, 0};
}

// Feeds the head to a parser; the bytes it took, nothing while incomplete.
template <bool IsRequest>
Expected<std::optional<std::size_t>, HeadError> parse(http::basic_parser<IsRequest>& parser,
                                                      std::span<const std::uint8_t> bytes) {
  parser.header_limit(static_cast<std::uint32_t>(kMaxHttpHead));
  // Beast checks an announced Content-Length against this limit while parsing the head, so under
  // its default a large upload would fail here.
  parser.body_limit(boost::none);  // bodies pass by, never held
  // Makes put() stop at the end of the head, so `used` leaves out body bytes that arrived along
  // with it.
  parser.eager(false);
  boost::system::error_code ec;
  const std::size_t used = parser.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
  if (ec == http::error::need_more) {
    // An incomplete head becomes an error once more than kMaxHttpHead bytes are here, which bounds
    // what a caller gathers for it.
    if (bytes.size() > kMaxHttpHead) return HeadError{HeadFault::TooLarge, {}};
    return std::optional<std::size_t>{};
  }
  if (ec == http::error::header_limit) return HeadError{HeadFault::TooLarge, {}};
  if (ec) return HeadError{HeadFault::Malformed, ec.message()};
  return std::optional<std::size_t>(used);
}

// Empty lines before a request line are allowed and ignored.
std::size_t empty_lines(std::span<const std::uint8_t> bytes) {
  // "\r\n\r\nGET" gives 4. The cap bounds the scan over input that is nothing but line breaks.
  std::size_t at = 0;
  while (at < bytes.size() && (bytes[at] == '\r' || bytes[at] == '\n') && at < kMaxHttpHead) ++at;
  return at;
}

using boost::beast::string_view;
using boost::system::error_code;

// Notes what a relay needs of a head as the parser passes it, and keeps no field.
template <bool IsRequest>
class Scanner final : public http::basic_parser<IsRequest> {
 public:
  explicit Scanner(std::span<const std::uint8_t> bytes)
      : begin_(reinterpret_cast<const char*>(bytes.data())), end_(begin_ + bytes.size()) {}

  RequestFacts request;
  unsigned status = 0;
  std::size_t authorizations = 0;

 private:
  bool inside(string_view text) const {
    // Beast joins a value folded over several lines in a buffer of its own, which does not outlast
    // the callback; such text fails this test. std::less_equal gives a total order even for
    // pointers into unrelated arrays, which plain <= does not promise.
    const std::less_equal<const char*> before;
    return before(begin_, text.data()) && before(text.data() + text.size(), end_);
  }
  void on_request_impl(http::verb method, string_view method_text, string_view target, int, error_code&) override {
    request.method = method;
    request.method_text = method_text;
    request.target = target;
    if (!target.starts_with('/') || !inside(target) || !inside(method_text)) request.unusual = true;
  }
  void on_response_impl(int code, string_view, int, error_code&) override { status = static_cast<unsigned>(code); }
  void on_field_impl(http::field name, string_view name_text, string_view value, error_code&) override {
    if (name_text.find('_') != string_view::npos || !inside(value)) request.unusual = true;
    // Keeps the first value but counts every occurrence; scan_request_head() decides by the count
    // whether the value stands.
    if (name == http::field::authorization && authorizations++ == 0) request.authorization = value;
    if (name == http::field::host && !request.host) request.host = value;
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  // The base class requires the body callbacks, but parse() stops before the body, so no body
  // bytes reach them.
  std::size_t on_body_impl(string_view body, error_code&) override { return body.size(); }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code&) override { return body.size(); }
  void on_finish_impl(error_code&) override {}

  const char* begin_;
  const char* end_;
};

}  // namespace

std::string http_version_text(unsigned version) {
  // The number is ten times the major version plus the minor: 11 gives "HTTP/1.1".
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
  // Compares only as much as has arrived: a mismatch is No at once, a matching part is Maybe.
  // Empty input matches trivially, so it is Maybe as well.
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
  // Not an error: the empty optional tells the caller to come back with more bytes.
  if (!*used) return std::optional<ReadRequest>{};
  // The parser counted from after the blank lines, so they are added back: 2 skipped bytes and a
  // 40-byte head give a size of 42.
  ReadRequest read{{}, skipped + **used, framing_of(parser), parser.upgrade()};
  read.head = parser.release();
  return std::optional<ReadRequest>(std::move(read));
}

HeadRead<ReadResponse> read_response_head(std::span<const std::uint8_t> bytes, bool to_head) {
  http::response_parser<http::empty_body> parser;
  // Has to be set before parsing. Content-Length in a reply to HEAD describes a body that is not
  // sent; with this the parser is done at the end of the head.
  if (to_head) parser.skip(true);
  auto used = parse(parser, bytes);
  if (!used) return used.error();
  if (!*used) return std::optional<ReadResponse>{};
  ReadResponse read{{}, **used, framing_of(parser)};
  read.head = parser.release();
  return std::optional<ReadResponse>(std::move(read));
}

HeadRead<RequestFacts> scan_request_head(std::span<const std::uint8_t> bytes) {
  const std::size_t skipped = empty_lines(bytes);
  Scanner<true> scanner(bytes);
  auto used = parse(scanner, bytes.subspan(skipped));
  if (!used) return used.error();
  if (!*used) return std::optional<RequestFacts>{};
  RequestFacts facts = scanner.request;
  facts.size = skipped + **used;
  facts.body = framing_of(scanner);
  facts.upgrade = scanner.upgrade();
  facts.has_authorization = scanner.authorizations > 0;
  // Two Authorization fields leave has_authorization true but no value, so the caller sees that
  // credentials came without one of them being picked.
  if (scanner.authorizations != 1) facts.authorization.reset();
  return std::optional<RequestFacts>(facts);
}

HeadRead<ResponseFacts> scan_response_head(std::span<const std::uint8_t> bytes, bool to_head) {
  Scanner<false> scanner(bytes);
  if (to_head) scanner.skip(true);
  auto used = parse(scanner, bytes);
  if (!used) return used.error();
  if (!*used) return std::optional<ResponseFacts>{};
  // Blank lines before a status line are not skipped, so the parser's count is the size as it
  // stands.
  return std::optional<ResponseFacts>(ResponseFacts{**used, scanner.status, framing_of(scanner)});
}

}  // namespace orvantis::net
