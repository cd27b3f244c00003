#pragma once
// The one reader of HTTP/1 request and answer heads on the client's HTTP
// paths (relay, folder server, 502 page, inspector capture): one size bound
// and one error text per kind of bad head. No I/O.

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/verb.hpp>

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

// The same heads scanned by the same parser without building a message (no
// allocation), for a relay that passes them on as they came. The views point
// into the scanned bytes.
struct RequestFacts {
  std::size_t size = 0;
  BodyFraming body;
  bool upgrade = false;
  boost::beast::http::verb method = boost::beast::http::verb::unknown;
  std::string_view method_text;
  std::string_view target;
  std::optional<std::string_view> host;           // the first Host value
  std::optional<std::string_view> authorization;  // the one Authorization value: none when absent or repeated
  bool has_authorization = false;
  // Whether the head needs more than a look: a name with "_", a target not
  // in origin form, or a value the parser had to copy (a folded line).
  bool unusual = false;
};
struct ResponseFacts {
  std::size_t size = 0;
  unsigned status = 0;
  BodyFraming body;
};
HeadRead<RequestFacts> scan_request_head(std::span<const std::uint8_t> bytes);
HeadRead<ResponseFacts> scan_response_head(std::span<const std::uint8_t> bytes, bool to_head);

}  // namespace orvantis::net
