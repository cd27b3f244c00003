#pragma once
// The one reader of HTTP/1 request and answer heads on the client's HTTP
// paths (relay, folder server, 502 page, inspector capture): one size bound
// and one error text per kind of bad head. No I/O.

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/expected.hpp"

namespace orvantis::net {

// A request or answer head, start line to blank line.
inline constexpr std::size_t kMaxHttpHead = 64 * 1024;

// What an HTTP/2 connection starts with (prior knowledge, or after ALPN h2).
inline constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
enum class Preface { No, Maybe, Yes };
// Whether a connection's first bytes are the preface (Maybe: too few to tell).
Preface http2_preface(std::span<const std::uint8_t> first_bytes);

// "HTTP/1.1" for Beast's 11.
std::string http_version_text(unsigned version);

enum class HeadFault { TooLarge, Malformed };
struct HeadError {
  HeadFault fault = HeadFault::Malformed;
  std::string detail;  // the parser's word, for a malformed head
  std::string text() const;
};

// Where the body after a head ends.
struct BodyFraming {
  enum class Kind { None, Length, Chunked, UntilClose };
  Kind kind = Kind::None;
  std::uint64_t length = 0;
};

using RequestHead = boost::beast::http::request<boost::beast::http::empty_body>;
using ResponseHead = boost::beast::http::response<boost::beast::http::empty_body>;

struct ReadRequest {
  RequestHead head;
  std::size_t size = 0;  // bytes the head took, empty lines before it included
  BodyFraming body;
  bool upgrade = false;
};
struct ReadResponse {
  ResponseHead head;
  std::size_t size = 0;
  BodyFraming body;
};

template <class T>
using HeadRead = Expected<std::optional<T>, HeadError>;

// The head at the front of `bytes`: nothing yet while it is incomplete and
// within the bound. `to_head` is set for the answer to a HEAD request.
HeadRead<ReadRequest> read_request_head(std::span<const std::uint8_t> bytes);
HeadRead<ReadResponse> read_response_head(std::span<const std::uint8_t> bytes, bool to_head);

}  // namespace orvantis::net
