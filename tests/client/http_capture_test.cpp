/*
 * Feeds raw HTTP chunks to parse_request_head and parse_status_line and compares each result with
 * a table entry. A chunk may stop early or run on into a body, so the tables pin down how much of
 * it must be present and readable. Expected values are optionals: nullopt stands for a chunk that
 * yields no result.
 */
#include <gtest/gtest.h>

#include "client/http_capture.hpp"

namespace orvantis::client {
namespace {

// The span only views the string's storage, so the string must outlive the parse. Both tests pass
// strings held in their case tables.
std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A missing Host still gives a head, but a missing path gives nullopt. Bytes that are not text
// spoil the whole chunk, even after the blank line.
TEST(RequestHead, ParsesMethodPathAndHost) {
  struct Case {
    std::string chunk;
    std::optional<RequestHead> expected;
  } cases[] = {
      {"GET /a?b=1 HTTP/1.1\r\nHost: example.vn\r\n\r\n", RequestHead{"GET", "/a?b=1", "example.vn"}},
      {"POST /x HTTP/1.1\r\nAccept: */*\r\nHOST:   spaced  \r\n\r\n", RequestHead{"POST", "/x", "spaced"}},
      {"GET / HTTP/1.1\r\nHost : no\r\n\r\n", RequestHead{"GET", "/", std::nullopt}},
      {"GET / HTTP/1.1\r\nX: 1\r\n\r\nHost: body\r\n", RequestHead{"GET", "/", std::nullopt}},
      {"GET /only-line", RequestHead{"GET", "/only-line", std::nullopt}},
      {"  OPTIONS\t\t*  HTTP/1.1\r\nhost:h", RequestHead{"OPTIONS", "*", "h"}},
      {"GET\xc2\xa0/nbsp HTTP/1.1\r\n", RequestHead{"GET", "/nbsp", std::nullopt}},
      {"GET\r\n", std::nullopt},
      {"", std::nullopt},
      {std::string("GET / HTTP/1.1\r\nHost: a\r\n\r\n") + "\xff\xfe", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_request_head(bytes(c.chunk)), c.expected) << c.chunk;
}

// Here only the status line must be text, so binary body bytes after its line end do no harm.
// 99999 is refused because it exceeds 65535, the uint16_t limit.
TEST(StatusLine, ReadsTheStatusCode) {
  const std::pair<std::string, std::optional<std::uint16_t>> cases[] = {
      {"HTTP/1.1 404 Not Found\r\n\r\n", 404},
      {"HTTP/1.0 200 OK", 200},
      {"HTTP/2 +204 No Content\r\n", 204},
      {"HTTP/1.1", std::nullopt},
      {"HTTP/1.1 99999 Big\r\n", std::nullopt},
      {"HTTP/ 200 OK\r\n", 200},  // "HTTP/" alone is long enough
      {"HTTP 200 OK\r\n", std::nullopt},
      {"http/1.1 200 OK\r\n", std::nullopt},
      {"HTTP/1.1 -1 Bad\r\n", std::nullopt},
      {"SSH-2.0-OpenSSH\r\n", std::nullopt},
      // A head and the start of a binary body in one chunk (a large download).
      {std::string("HTTP/1.1 200 OK\r\n") + "\x80", 200},
      {std::string("HTTP/1.1 206 Partial\r\nContent-Type: application/gzip\r\n\r\n\x1f\x8b\x08\xff\xfe"), 206},
      {std::string("HTTP/1.1 200 \xff\r\n"), std::nullopt},  // the status line itself is not text
      {std::string("HTTP/1.1 200 OK\xc3"), std::nullopt},    // cut inside a character, no line end yet
  };
  for (const auto& [chunk, expected] : cases) EXPECT_EQ(parse_status_line(bytes(chunk)), expected) << chunk;
}

}  // namespace
}  // namespace orvantis::client
