// The one HTTP head reader: where a head ends, what framing its body has,
// its one bound and its error texts, and the HTTP/2 preface.

#include <gtest/gtest.h>

#include <string>

#include "net/http_head.hpp"
#include "platform/text.hpp"

namespace orvantis::net {
namespace {

using Kind = BodyFraming::Kind;

TEST(HttpHead, ReadsRequestHeadsAndTheirFraming) {
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<std::size_t> size;  // none: incomplete
    Kind body = Kind::None;
    std::uint64_t length = 0;
    bool upgrade = false;
  };
  const std::string get = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
  const std::vector<Case> cases{
      {"no body", get + "NEXT", get.size()},
      {"empty lines before the request line", "\r\n\r\n" + get, get.size() + 4},
      {"a length past every default bound", "PUT / HTTP/1.1\r\nContent-Length: 1099511627776\r\n\r\n", 49, Kind::Length,
       1099511627776},
      {"zero length", "POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 38},
      {"chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n", 47, Kind::Chunked},
      {"upgrade", "GET / HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n", 59, Kind::None, 0, true},
      {"incomplete", "GET / HTTP/1.1\r\nHost:", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = read_request_head(text::bytes_of(c.bytes));
    ASSERT_TRUE(read) << read.error().text();
    ASSERT_EQ(read->has_value(), c.size.has_value());
    if (!c.size) continue;
    EXPECT_EQ((*read)->size, *c.size);
    EXPECT_EQ((*read)->body.kind, c.body);
    EXPECT_EQ((*read)->body.length, c.length);
    EXPECT_EQ((*read)->upgrade, c.upgrade);
  }
}

TEST(HttpHead, ReadsAnswerHeadsAndTheirFraming) {
  struct Case {
    const char* name;
    std::string bytes;
    bool to_head;
    Kind body;
    std::uint64_t length;
  };
  const std::vector<Case> cases{
      {"a length past 8 MiB", "HTTP/1.1 200 OK\r\nContent-Length: 8388609\r\n\r\n", false, Kind::Length, 8388609},
      {"the answer to HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", true, Kind::None, 0},
      {"until the close", "HTTP/1.0 200 OK\r\n\r\n", false, Kind::UntilClose, 0},
      {"no content", "HTTP/1.1 204 No Content\r\n\r\n", false, Kind::None, 0},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", false, Kind::Chunked, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = read_response_head(text::bytes_of(c.bytes), c.to_head);
    ASSERT_TRUE(read && read->has_value());
    EXPECT_EQ((*read)->size, c.bytes.size());
    EXPECT_EQ((*read)->body.kind, c.body);
    EXPECT_EQ((*read)->body.length, c.length);
  }
}

// The scan without a message: the same end and framing as the full read, and
// what judging and passing a head on needs (views into the bytes).
TEST(HttpHead, ScansRequestHeadsLikeTheFullRead) {
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<std::string> authorization;  // the one value
    bool has_authorization;
    bool unusual;
  };
  const std::vector<Case> cases{
      {"plain", "GET /a HTTP/1.1\r\nHost: h\r\n\r\n", std::nullopt, false, false},
      {"one Authorization", "GET / HTTP/1.1\r\nHost: h\r\nauthorization: Basic eA==\r\n\r\nNEXT", "Basic eA==", true,
       false},
      {"repeated: none of them", "GET / HTTP/1.1\r\nAuthorization: a\r\nAuthorization: a\r\n\r\n", std::nullopt, true,
       false},
      {"empty lines first", "\r\n\r\nGET / HTTP/1.1\r\nAuthorization: a\r\n\r\n", "a", true, false},
      {"a name with _", "GET / HTTP/1.1\r\nX_Real_IP: 1\r\n\r\n", std::nullopt, false, true},
      {"absolute form", "GET http://h/a HTTP/1.1\r\nHost: x\r\n\r\n", std::nullopt, false, true},
      {"asterisk form", "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n", std::nullopt, false, true},
      {"a folded value", "GET / HTTP/1.1\r\nAuthorization: a\r\n b\r\n\r\n", "a b", true, true},
      {"upgrade", "GET / HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n", std::nullopt, false, false},
      {"chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n", std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto full = read_request_head(text::bytes_of(c.bytes));
    auto scan = scan_request_head(text::bytes_of(c.bytes));
    ASSERT_TRUE(full && full->has_value() && scan && scan->has_value());
    const RequestFacts& facts = **scan;
    EXPECT_EQ(facts.size, (*full)->size);
    EXPECT_EQ(facts.body.kind, (*full)->body.kind);
    EXPECT_EQ(facts.upgrade, (*full)->upgrade);
    EXPECT_EQ(facts.method, (*full)->head.method());
    EXPECT_EQ(facts.target, (*full)->head.target());
    EXPECT_EQ(facts.host.has_value(), (*full)->head.count("Host") == 1);
    EXPECT_EQ(facts.has_authorization, c.has_authorization);
    EXPECT_EQ(facts.unusual, c.unusual);
    if (!c.unusual) {
      EXPECT_EQ(facts.authorization, c.authorization);
    }
  }
  const std::string head = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
  for (std::size_t n = 0; n < head.size(); ++n) {  // incomplete at every cut
    auto scan = scan_request_head(text::bytes_of(head.substr(0, n)));
    ASSERT_TRUE(scan && !scan->has_value()) << n;
  }
}

TEST(HttpHead, ScansAnswerHeadsLikeTheFullRead) {
  const std::pair<std::string, bool> cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", false},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", true},  // to HEAD
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n", false},
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n\r\n", false},
      {"HTTP/1.0 200 OK\r\n\r\nrest", false},
      {"HTTP/1.1 304 Not Modified\r\nContent-Length: 9\r\n\r\n", false},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", false},
  };
  for (const auto& [bytes, to_head] : cases) {
    SCOPED_TRACE(bytes);
    auto full = read_response_head(text::bytes_of(bytes), to_head);
    auto scan = scan_response_head(text::bytes_of(bytes), to_head);
    ASSERT_TRUE(full && full->has_value() && scan && scan->has_value());
    EXPECT_EQ((*scan)->size, (*full)->size);
    EXPECT_EQ((*scan)->status, (*full)->head.result_int());
    EXPECT_EQ((*scan)->body.kind, (*full)->body.kind);
    EXPECT_EQ((*scan)->body.length, (*full)->body.length);
  }
  for (const std::string bad :
       {"HTTP/1.1 2x OK\r\n\r\n", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n"}) {
    auto full = read_response_head(text::bytes_of(bad), false);
    auto scan = scan_response_head(text::bytes_of(bad), false);
    ASSERT_FALSE(scan) << bad;
    ASSERT_FALSE(full) << bad;
    EXPECT_EQ(scan.error().text(), full.error().text());
  }
  auto large = scan_request_head(text::bytes_of("GET / HTTP/1.1\r\nX: " + std::string(kMaxHttpHead, 'a')));
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error().fault, HeadFault::TooLarge);
}

TEST(HttpHead, OneBoundAndOneTextPerKindOfBadHead) {
  const std::string long_field = "GET / HTTP/1.1\r\nX: " + std::string(kMaxHttpHead, 'a');
  const std::string at_bound = "GET / HTTP/1.1\r\nX: " + std::string(kMaxHttpHead - 40, 'a') + "\r\n\r\n";
  auto too_large = read_request_head(text::bytes_of(long_field));
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().fault, HeadFault::TooLarge);
  EXPECT_EQ(too_large.error().text(), "phần đầu HTTP quá lớn");
  auto fits = read_request_head(text::bytes_of(at_bound));
  ASSERT_TRUE(fits && fits->has_value());

  for (const std::string bad : {"GET / HTTP/1.1\r\nBad Header\r\n\r\n", "SSH-2.0-OpenSSH\r\n\r\n",
                                "GET / HTTP/1.1\r\nContent-Length: x\r\n\r\n"}) {
    auto read = read_request_head(text::bytes_of(bad));
    ASSERT_FALSE(read) << bad;
    EXPECT_EQ(read.error().fault, HeadFault::Malformed);
    EXPECT_EQ(read.error().text().rfind("phần đầu HTTP không hợp lệ: ", 0), 0u) << read.error().text();
  }
  auto answer = read_response_head(text::bytes_of("HTTP/1.1 2x OK\r\n\r\n"), false);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().fault, HeadFault::Malformed);
}

TEST(HttpHead, KnowsTheHttp2Preface) {
  const std::string preface(kHttp2Preface);
  EXPECT_EQ(http2_preface(text::bytes_of(preface + "\x00\x00\x12\x04")), Preface::Yes);
  EXPECT_EQ(http2_preface(text::bytes_of(preface.substr(0, 5))), Preface::Maybe);
  EXPECT_EQ(http2_preface(text::bytes_of("PRI * HTTP/1.1\r\n")), Preface::No);
  EXPECT_EQ(http2_preface(text::bytes_of("GET / HTTP/1.1\r\n")), Preface::No);
  EXPECT_EQ(http_version_text(11), "HTTP/1.1");
}

}  // namespace
}  // namespace orvantis::net
