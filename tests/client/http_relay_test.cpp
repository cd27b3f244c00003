// The HTTP-aware path between a visitor and an origin: body framing found in
// passing bytes, head edits, PROXY headers, and the relay itself between a
// real Yamux stream and a real loopback origin.

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/parser.hpp>

#include "client/http_body.hpp"
#include "client/http_edit.hpp"
#include "client/http_relay.hpp"
#include "net/proxy_protocol.hpp"
#include "tests/mux/support.hpp"
#include "tests/support/manual_clock.hpp"

namespace orvantis::client {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using mux::test::bytes_of;
using mux::test::must;

// Steps on by one character after a match, so overlapping matches would count too. The texts
// searched for below cannot overlap themselves.
std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// ---- body framing ----

struct BodyCase {
  // One body fed to a tracker. The byte count covers framing as well as data: chunk sizes, line
  // ends, extensions and trailers. When error is set, body_bytes is not compared.
  const char* name;
  BodyTracker tracker;
  std::vector<std::string> pieces;  // fed in turn
  std::size_t body_bytes;           // taken in all, when done
  bool done;
  bool error;
};

TEST(BodyTracker, FindsTheEndOfEachKindOfBody) {
  // Bytes after the end must be left for the next message: "helloGET" with length 5 takes 5. The
  // chunk with extension and trailer takes 7 for its size line, 7 for the data and its CRLF, 3 for
  // the zero chunk, 6 for the trailer and 2 for the blank line, 25 in all. Seventeen hex digits
  // cannot fit in 64 bits, so that size is an error and must not wrap.
  const std::vector<BodyCase> cases{
      {"length in one piece, next message after", BodyTracker::length(5), {"helloGET"}, 5, true, false},
      {"length across pieces", BodyTracker::length(5), {"he", "l", "loX"}, 5, true, false},
      {"zero length is no body", BodyTracker::length(0), {"GET"}, 0, true, false},
      {"chunked with extension and trailer",
       BodyTracker::chunked(),
       {"5;x=y\r\nhello\r\n0\r\nT: 1\r\n\r\nNEXT"},
       25,
       true,
       false},
      {"chunked byte by byte",
       BodyTracker::chunked(),
       {"3", "\r", "\n", "a", "bc", "\r\n", "0\r", "\n\r\n"},
       13,
       true,
       false},
      {"chunked, upper-case hex", BodyTracker::chunked(), {"A\r\n0123456789\r\n0\r\n\r\n"}, 20, true, false},
      {"chunked not finished", BodyTracker::chunked(), {"5\r\nhel"}, 6, false, false},
      {"chunk size not hex", BodyTracker::chunked(), {"zz\r\n"}, 0, false, true},
      {"chunk size too long", BodyTracker::chunked(), {"11111111111111111\r\n"}, 0, false, true},
      {"data not followed by CRLF", BodyTracker::chunked(), {"1\r\nabc"}, 0, false, true},
      {"until close takes everything", BodyTracker::until_close(), {"abc", "def"}, 6, false, false},
  };
  // By value on purpose: feeding changes the tracker, and the table is const.
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t taken = 0;
    bool failed = false;
    for (const auto& piece : c.pieces) {
      // The result is the number of bytes that belong to the body, which may be fewer than were
      // fed, or an error when the framing is broken.
      auto n = c.tracker.feed(bytes_of(piece));
      if (!n) {
        failed = true;
        break;
      }
      taken += *n;
      // Once the end is found, what remains belongs to another message and must not be fed to this
      // tracker.
      if (c.tracker.done()) break;
    }
    EXPECT_EQ(failed, c.error);
    if (!c.error) {
      EXPECT_EQ(taken, c.body_bytes);
      EXPECT_EQ(c.tracker.done(), c.done);
    }
  }
}

TEST(BodyTracker, CountsTheBytesABodyAnnounces) {
  auto chunked = BodyTracker::chunked();
  ASSERT_TRUE(chunked.feed(bytes_of("5\r\nhello\r\n100001\r\n")));
  // The sum is of data bytes alone, without framing: 5 + 1048577 = 1048582. The second size counts
  // as soon as its line is complete.
  EXPECT_EQ(chunked.declared(), 5u + 0x100001u);  // known before any of the big chunk arrives
  EXPECT_EQ(BodyTracker::length(7).declared(), 7u);
  EXPECT_EQ(BodyTracker::none().declared(), 0u);
}

TEST(BodyTracker, RefusesAnEndlessChunkLine) {
  auto tracker = BodyTracker::chunked();
  // Valid hex digits with no line end: the tracker has to refuse them rather than go on asking for
  // the rest of the line.
  const std::string line(5000, '1');
  EXPECT_FALSE(tracker.feed(bytes_of(line)));
}

// ---- head edits ----

HttpRequestHead request_of(const std::string& text) {
  http::request_parser<http::empty_body> parser;
  boost::system::error_code ec;
  // Stops the parse at the end of the head. The text must hold a whole head, since one put() gets
  // all of it; a partial head gives an error, which the check below reports.
  parser.eager(false);
  parser.put(asio::buffer(text), ec);
  EXPECT_FALSE(ec) << ec.message();
  return parser.release();
}

// The options are tried one at a time on the same visitor head, so an effect can be traced to its
// option. Header names match without regard to case: removing "cookie" takes out "Cookie".
TEST(EditRequestHead, AppliesEachOption) {
  const std::string visitor =
      "GET /p?q=1 HTTP/1.1\r\nHost: app.example.vn\r\nCookie: s=1\r\nX-Forwarded-For: 6.6.6.6\r\n"
      "Forwarded: for=6.6.6.6\r\nX-Keep: 1\r\n\r\n";
  // In order: the visitor's address, the scheme it used and the origin's host and port. The first
  // two feed the forwarded headers, the third replaces Host under "rewrite".
  const EditContext ctx{"203.0.113.9", "https", "127.0.0.1:5173"};
  struct Case {
    const char* name;
    config::OriginOptions options;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  config::OriginOptions rewrite, literal, forwarded, edits;
  rewrite.host_header = "rewrite";
  literal.host_header = "localhost";
  forwarded.forwarded_headers = true;
  edits.request_header_remove = {"cookie"};
  // An added name replaces what the visitor sent under it, yet two additions of one name both
  // stay, in the order given: "X-Keep: 1" goes, then 2 and 3 follow.
  edits.request_header_add = {{"X-Keep", "2"}, {"X-Keep", "3"}, {"X-New", "v"}};
  const std::vector<Case> cases{
      {"rewrite",
       rewrite,
       {"GET /p?q=1 HTTP/1.1\r\n", "Host: 127.0.0.1:5173\r\n", "X-Forwarded-Host: app.example.vn\r\n"},
       {"\r\nHost: app.example.vn"}},
      {"literal", literal, {"Host: localhost\r\n", "X-Forwarded-Host: app.example.vn\r\n"}, {}},
      {"forwarded replaces what the visitor claimed",
       forwarded,
       {"X-Forwarded-For: 203.0.113.9\r\n", "X-Forwarded-Proto: https\r\n",
        "Forwarded: for=203.0.113.9;proto=https;host=\"app.example.vn\"\r\n", "Host: app.example.vn\r\n"},
       {"6.6.6.6"}},
      {"remove and add", edits, {"X-Keep: 2\r\nX-Keep: 3\r\n", "X-New: v\r\n"}, {"Cookie", "X-Keep: 1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Parsed anew for each case, so that no edit carries over into the next one.
    auto head = request_of(visitor);
    const std::string out = edit_request_head(head, c.options, ctx);
    EXPECT_TRUE(out.ends_with("\r\n\r\n"));
    for (const auto& p : c.present) EXPECT_NE(out.find(p), std::string::npos) << p << "\n" << out;
    // An absent text must not be part of a header that is rightly there. The rewrite case starts
    // its text with CRLF because "X-Forwarded-Host: app.example.vn" contains "Host:
    // app.example.vn".
    for (const auto& a : c.absent) EXPECT_EQ(out.find(a), std::string::npos) << a << "\n" << out;
  }
}

// An IPv6 address holds colons, which a bare Forwarded value may not, so it goes in brackets and
// quotes. The quote inside the visitor's Host is dropped, so that it cannot end the quoted value
// early and start parameters of its own: h"x becomes hx.
TEST(EditRequestHead, ForwardedQuotesAnIpv6Visitor) {
  config::OriginOptions options;
  options.forwarded_headers = true;
  auto head = request_of("GET / HTTP/1.1\r\nHost: h\"x\r\n\r\n");
  const std::string out = edit_request_head(head, options, {"2001:db8::1", "https", "x:1"});
  EXPECT_NE(out.find("Forwarded: for=\"[2001:db8::1]\";proto=https;host=\"hx\"\r\n"), std::string::npos) << out;
}

// An absolute target wins over the Host header: its authority becomes Host, while user info and
// fragment are cut away. Names with an underscore go because some servers fold '_' and '-' into
// one variable name, which would let X_Forwarded_For pass for X-Forwarded-For.
TEST(NormalizeRequestHead, OriginFormAndNoUnderscoreNames) {
  struct Case {
    const char* name;
    std::string visitor;
    std::string expected;  // the head as it goes on; empty: unchanged
  };
  const std::vector<Case> cases{
      {"origin form stays", "GET /a?b HTTP/1.1\r\nHost: h\r\nX-A: 1\r\n\r\n", ""},
      {"absolute form: path and query, the authority as Host",
       "GET http://evil.example:8080/abs?q=1#frag HTTP/1.1\r\nHost: pub\r\n\r\n",
       "GET /abs?q=1 HTTP/1.1\r\nHost: evil.example:8080\r\n\r\n"},
      {"absolute form without a path, with user info", "GET https://u:p@x.vn HTTP/1.1\r\n\r\n",
       "GET / HTTP/1.1\r\nHost: x.vn\r\n\r\n"},
      {"absolute form with only a query", "GET http://x.vn?a=1 HTTP/1.1\r\nHost: x.vn\r\n\r\n",
       "GET /?a=1 HTTP/1.1\r\nHost: x.vn\r\n\r\n"},
      {"names with '_' dropped, others kept",
       "GET / HTTP/1.1\r\nHost: h\r\nX_Forwarded_For: 6.6.6.6\r\nX-Real: 1\r\n_: 2\r\n\r\n",
       "GET / HTTP/1.1\r\nHost: h\r\nX-Real: 1\r\n\r\n"},
      {"a path that only looks like a scheme", "GET /http://x HTTP/1.1\r\nHost: h\r\n\r\n", ""},
      {"asterisk form", "OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto head = request_of(c.visitor);
    const bool changed = normalize_request_head(head);
    // The return value matters as much as the text: false tells a caller that the head may go on
    // as it came.
    EXPECT_EQ(changed, !c.expected.empty());
    if (changed) {
      EXPECT_EQ(request_head_text(head), c.expected);
    }
  }
}

TEST(EditRequestHead, HostRulesApplyToAnAbsoluteTarget) {
  config::OriginOptions options;
  options.host_header = "rewrite";
  options.forwarded_headers = true;
  auto head = request_of("GET http://evil.example/abs HTTP/1.1\r\nHost: pub.example\r\n\r\n");
  // Must run before the edit, which takes the public host from the Host header. After it that
  // header names evil.example, so X-Forwarded-Host says the same and pub.example is gone from the
  // output.
  ASSERT_TRUE(normalize_request_head(head));
  const std::string out = edit_request_head(head, options, {"203.0.113.9", "https", "127.0.0.1:8080"});
  // Finding the text at position 0, with the search held to that position, is a test that the
  // output starts with it.
  EXPECT_EQ(out.rfind("GET /abs HTTP/1.1\r\n", 0), 0u) << out;
  EXPECT_NE(out.find("Host: 127.0.0.1:8080\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("X-Forwarded-Host: evil.example\r\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("pub.example"), std::string::npos) << out;
}

// ---- PROXY protocol ----

TEST(ProxyProtocolHeader, SaysWhoTheVisitorIs) {
  const tcp::endpoint origin4(asio::ip::make_address("127.0.0.1"), 8080);
  const tcp::endpoint origin6(asio::ip::make_address("::1"), 8080);
  using config::ProxyProtocol;
  using net::proxy_protocol_header;
  EXPECT_EQ(proxy_protocol_header(ProxyProtocol::V1, "203.0.113.9", 51000, origin4),
            "PROXY TCP4 203.0.113.9 127.0.0.1 51000 8080\r\n");
  EXPECT_EQ(proxy_protocol_header(ProxyProtocol::V1, "2001:db8::1", 51000, origin6),
            "PROXY TCP6 2001:db8::1 ::1 51000 8080\r\n");
  // Both addresses in a header must be of one family, so an IPv4 visitor before an IPv6 origin is
  // written in its mapped form.
  EXPECT_EQ(proxy_protocol_header(ProxyProtocol::V1, "203.0.113.9", 51000, origin6),
            "PROXY TCP6 ::ffff:203.0.113.9 ::1 51000 8080\r\n");
  // An address that does not parse still yields a valid header, one that says the visitor is
  // unknown, rather than an empty string.
  EXPECT_EQ(proxy_protocol_header(ProxyProtocol::V1, "not an address", 1, origin4), "PROXY UNKNOWN\r\n");
  // Without a known origin endpoint the line is still complete, with a loopback address of the
  // visitor's family and port 0.
  EXPECT_EQ(proxy_protocol_header(ProxyProtocol::V1, "203.0.113.9", 51000, std::nullopt),
            "PROXY TCP4 203.0.113.9 127.0.0.1 51000 0\r\n");
  EXPECT_EQ(proxy_protocol_header(ProxyProtocol::None, "203.0.113.9", 1, origin4), "");

  const std::string v2 = proxy_protocol_header(ProxyProtocol::V2, "203.0.113.9", 0x1234, origin4);
  // The length is given because the text holds NUL bytes, at which a plain C string would stop. It
  // is 16 fixed bytes plus 12 for two IPv4 addresses and two ports. Ports are big-endian: 0x1234
  // goes out as 12 34, and 8080 as 1f 90.
  const std::string want("\r\n\r\n\0\r\nQUIT\n\x21\x11\x00\x0c\xcb\x00\x71\x09\x7f\x00\x00\x01\x12\x34\x1f\x90", 28);
  EXPECT_EQ(v2, want);
  const std::string v2_six = proxy_protocol_header(ProxyProtocol::V2, "2001:db8::1", 1, origin6);
  // For IPv6 the variable part is 16 + 16 + 2 + 2 = 36 bytes, the 0x24 in the length field checked
  // next.
  ASSERT_EQ(v2_six.size(), 16u + 36u);
  EXPECT_EQ(v2_six.substr(12, 4), std::string("\x21\x21\x00\x24", 4));
  // This takes everything from byte 12 to the end, so equality also proves that no address bytes
  // follow when the visitor is unknown.
  EXPECT_EQ(proxy_protocol_header(ProxyProtocol::V2, "?", 1, origin4).substr(12), std::string("\x20\x00\x00\x00", 4));
}

// ---- the relay ----

using Script = std::function<asio::awaitable<void>(mux::Stream visitor, tcp::socket& origin)>;

// Runs relay_http between the visitor's end of a Yamux stream and a loopback
// origin, while `script` plays both of them.
void with_relay(const config::OriginOptions& options, Script script, bool expect_error = false,
                HeadDeadline* head = nullptr) {
  mux::test::run([&]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    auto pair = co_await mux::test::session_pair();
    // Port 0 lets the system pick a free port, which is then read back for the address, so
    // parallel runs do not collide.
    tcp::acceptor acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0});
    const config::OriginAddress address{
        config::OriginKind::Tcp, "127.0.0.1", std::to_string(acceptor.local_endpoint().port()), {}};
    const net::OriginTls tls;
    // Connecting before accepting does not block: the acceptor already listens, and the system
    // completes the connection from its backlog.
    auto local = must(co_await net::connect_origin(address, tls));
    tcp::socket origin = co_await acceptor.async_accept(asio::use_awaitable);
    mux::Stream visitor = must(pair.server.open());
    const RelayRules rules{options, {"203.0.113.9", "https", address.host + ":" + address.port}};
    Status relayed;
    auto relay = [&]() -> asio::awaitable<void> {
      // A script has to write something first, or this accept does not return and the relay does
      // not start.
      mux::Stream inbound = must(co_await pair.client.accept());  // when the visitor first writes
      const Link<net::OriginStream> link{inbound, local, {nullptr, nullptr, head}, &rules};
      relayed = co_await relay_http(link);
    };
    // Waits for both sides, so a script must bring the relay to its end, by closing its streams or
    // by provoking an error. If one side throws, the other is cancelled.
    co_await (relay() && script(visitor, origin));
    // Compared only when both are done. A relay that ends cleanly where an error is expected fails
    // the test too.
    EXPECT_EQ(!relayed, expect_error) << (relayed ? "" : relayed.error().full_text());
  });
}

// A reset ends the read just as a normal close does, so callers learn what arrived but not how the
// connection ended.
asio::awaitable<std::string> read_socket_to_end(tcp::socket& s) {
  std::string out;
  std::array<char, 4096> buf;
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    // Append before looking at the error, as a read may report bytes together with it.
    out.append(buf.data(), n);
    if (ec) co_return out;
  }
}

// Returns the text up to and including the end mark and leaves the surplus in held for the next
// call: "A\r\n\r\nB" gives "A\r\n\r\n" and keeps "B". Losing held between calls would lose bytes
// already read.
asio::awaitable<std::string> read_until(tcp::socket& s, std::string& held, const std::string& end) {
  std::array<char, 4096> buf;
  while (held.find(end) == std::string::npos) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    held.append(buf.data(), n);
  }
  const auto at = held.find(end);
  // The connection ended before the mark came: hand over what there is and leave held empty, so
  // the caller's check shows the partial text.
  if (at == std::string::npos) co_return std::exchange(held, {});
  std::string head = held.substr(0, at + end.size());
  held.erase(0, at + end.size());
  co_return head;
}

TEST(RelayHttp, EditsEveryRequestOfAKeepAliveConnectionAndPassesBodies) {
  config::OriginOptions options;
  options.host_header = "rewrite";
  options.forwarded_headers = true;
  options.request_header_remove = {"Cookie"};
  options.response_header_remove = {"Server"};
  options.response_header_add = {{"X-Served", "yes"}};
  // Bodies are made to look like heads, so that an edit applied at the wrong place shows. The
  // chunk holds "GET /", and the PUT body of 22 bytes is a Host line of 18 characters and two line
  // ends.
  const std::string requests =
      "GET /a HTTP/1.1\r\nHost: pub.example\r\nCookie: x\r\nX-Forwarded-For: 6.6.6.6\r\n\r\n"
      "POST /b HTTP/1.1\r\nHost: pub.example\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nGET /\r\n0\r\n\r\n"
      "HEAD /c HTTP/1.1\r\nHost: pub.example\r\n\r\n"
      "PUT /d HTTP/1.1\r\nHost: pub.example\r\nContent-Length: 22\r\n\r\nHost: not-a-header\r\n\r\n";
  const std::string answers =
      "HTTP/1.1 100 Continue\r\n\r\n"
      "HTTP/1.1 200 OK\r\nServer: x\r\nContent-Length: 2\r\n\r\nok"
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n"
      "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n"  // HEAD: no body follows
      "HTTP/1.1 201 Created\r\nServer: x\r\n\r\nto the end";
  with_relay(options, [&](mux::Stream visitor, tcp::socket& origin) -> asio::awaitable<void> {
    co_await mux::test::write_text(visitor, requests);
    (void)visitor.close_write();
    // The origin reads to the end before it answers anything, so the relay must pass on all four
    // pipelined requests without waiting for the answers.
    const std::string got = co_await read_socket_to_end(origin);
    EXPECT_EQ(count(got, "Host: 127.0.0.1:"), 4u) << got;
    EXPECT_EQ(count(got, "X-Forwarded-Host: pub.example\r\n"), 4u);
    EXPECT_EQ(count(got, "X-Forwarded-For: 203.0.113.9\r\n"), 4u);
    EXPECT_EQ(got.find("6.6.6.6"), std::string::npos);
    EXPECT_EQ(got.find("Cookie"), std::string::npos);
    EXPECT_NE(got.find("\r\n\r\n5\r\nGET /\r\n0\r\n\r\nHEAD /c HTTP/1.1\r\n"), std::string::npos) << got;
    EXPECT_TRUE(got.ends_with("\r\n\r\nHost: not-a-header\r\n\r\n")) << got;
    co_await asio::async_write(origin, asio::buffer(answers), asio::use_awaitable);
    // The last answer has no length; the close is what ends its body and lets the visitor's read
    // finish.
    origin.close();
    const std::string seen = co_await mux::test::read_to_end(visitor);
    // Five heads for four requests: the interim 100 is edited as well.
    EXPECT_EQ(count(seen, "X-Served: yes\r\n"), 5u) << seen;
    EXPECT_EQ(seen.find("Server:"), std::string::npos);
    EXPECT_TRUE(seen.ends_with("\r\n\r\nto the end")) << seen;
  });
}

// A broken origin that sends a body after a bodiless answer (to HEAD, or a
// 204) has sent bytes that answer nothing: the connection ends instead of
// handing them to the visitor's next request.
TEST(RelayHttp, BytesAfterABodilessAnswerAreNotTheNextAnswer) {
  config::OriginOptions options;
  options.host_header = "rewrite";
  // Its length of 6 differs from the lengths in the answers below, so finding "Content-Length: 6"
  // at the visitor can only mean that this head got through.
  const std::string forged = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nforged";
  const struct {
    const char* request;
    const char* answer;
  } cases[] = {
      {"HEAD /x HTTP/1.1\r\nHost: pub\r\n\r\n", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n"},
      {"GET /x HTTP/1.1\r\nHost: pub\r\n\r\n", "HTTP/1.1 204 No Content\r\n\r\n"},
      {"GET /x HTTP/1.1\r\nHost: pub\r\n\r\n", "HTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\n\r\n"},
  };
  for (const auto& c : cases) {
    with_relay(
        options,
        [&](mux::Stream visitor, tcp::socket& origin) -> asio::awaitable<void> {
          co_await mux::test::write_text(visitor, c.request);
          std::string held;
          // Answer after the request has arrived, so that the relay knows which method the answer
          // belongs to; for HEAD this decides whether a body follows.
          co_await read_until(origin, held, "\r\n\r\n");
          const std::string reply = std::string(c.answer) + forged;
          co_await asio::async_write(origin, asio::buffer(reply), asio::use_awaitable);
          std::string seen;  // until the end or the reset
          std::vector<std::uint8_t> buf(4096);
          for (;;) {
            // A reset shows as an error and a plain end as zero bytes. Either may end the stream
            // here, so both stop the loop.
            auto n = co_await visitor.read_some(buf);
            if (!n || *n == 0) break;
            seen.append(reinterpret_cast<const char*>(buf.data()), *n);
          }
          EXPECT_EQ(seen.find("forged"), std::string::npos) << c.answer << seen;
          EXPECT_EQ(seen.find("Content-Length: 6"), std::string::npos) << c.answer << seen;
        },
        true);
  }
}

// The end of the first head is found however the chunks cut it; a head
// that never ends stops being looked at after 64 KiB.
TEST(HeadDeadline, FindsTheEndOfAHeadAcrossChunks) {
  // In the third case a CR follows a CR: the matcher has to treat the second one as a possible
  // start, or it would miss the end. The last case has no end at all, but counts as complete
  // because one byte past 64 KiB stops the watch.
  const struct {
    std::vector<std::string> chunks;
    bool complete;
  } cases[] = {
      {{"GET / HTTP/1.1\r\nHost: a\r\n\r\n"}, true},
      {{"GET / HTTP/1.1\r\nHost: a\r", "\n", "\r", "\n"}, true},
      {{"GET / HTTP/1.1\r\r\n\r\n"}, true},
      {{"GET / HTTP/1.1\r\nHost: a\r\n"}, false},
      {{"GET / HTTP/1.1\n\n"}, false},  // bare LFs end no head the service would take
      {{"G"}, false},
      {{std::string(64 * 1024 + 1, 'a')}, true},
  };
  for (const auto& c : cases) {
    HeadDeadline head;
    EXPECT_FALSE(head.watching());  // nothing has come yet: idle, not late
    for (const auto& chunk : c.chunks) head.feed(mux::test::bytes_of(chunk));
    EXPECT_EQ(!head.open(), c.complete) << c.chunks.front().substr(0, 40);
  }
}

// Yields until `done`, letting the relay run between looks.
asio::awaitable<void> until(const std::function<bool()>& done) {
  while (!done()) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// A head begun and not finished within 30 s of its first byte ends the relay
// with the deadline expired (the 408 is the caller's) and the origin's
// connection cut; a later head has its own 30 s, and an answer still owed
// keeps the visitor's next head waiting without one.
TEST(RelayHttp, AHeadUnfinishedPastItsDeadlineExpires) {
  config::OriginOptions options;
  options.host_header = "rewrite";
  for (const bool after_an_exchange : {false, true}) {
    // Time moves only when the test moves it, so the 30 s pass without real waiting. The scope
    // encloses the relay, so its timer is made and cancelled under this clock.
    testing::ManualClock manual;
    const testing::ProcessClockScope scope(manual.clock());
    HeadDeadline head;
    with_relay(
        options,
        [&](mux::Stream visitor, tcp::socket& origin) -> asio::awaitable<void> {
          std::string held;
          if (after_an_exchange) {
            co_await mux::test::write_text(visitor, "GET /a HTTP/1.1\r\nHost: pub\r\n\r\n");
            co_await read_until(origin, held, "\r\n\r\n");
            const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
            co_await asio::async_write(origin, asio::buffer(ok), asio::use_awaitable);
            std::string answered;  // the answer is through: none is owed
            std::vector<std::uint8_t> buf(4096);
            // The comparison heeds case: the "OK" of the status line does not match, so the loop
            // runs until the body has arrived.
            while (!answered.ends_with("ok")) {
              const std::size_t n = must(co_await visitor.read_some(buf));
              if (n == 0) break;
              answered.append(reinterpret_cast<const char*>(buf.data()), n);
            }
            manual.advance(std::chrono::seconds(60));  // an idle keep-alive connection is not late
          }
          co_await mux::test::write_text(visitor, "GET /b HTTP/1.1\r\nHo");
          // Let the relay begin its wait before the clock moves. Advanced too early, the clock
          // would already be ahead when the deadline is set, and the 30 s below would not reach
          // it.
          co_await until([&] { return manual.sleeping() == 1; });
          // 29 s leaves the head in time; one more makes exactly 30, at which it counts as
          // expired.
          manual.advance(std::chrono::seconds(29));
          EXPECT_FALSE(head.expired());
          manual.advance(std::chrono::seconds(1));
          // Returns once the relay cuts the origin's connection, so by the checks below the
          // deadline has done its work.
          const std::string reached = co_await read_socket_to_end(origin);  // cut
          EXPECT_EQ(reached.find("GET /b"), std::string::npos) << reached;
          EXPECT_TRUE(head.expired());
        },
        true, &head);
  }
}

TEST(RelayHttp, PassesBytesUntouchedAfterASwitchOfProtocols) {
  config::OriginOptions options;
  options.host_header = "rewrite";
  options.response_header_add = {{"X-Served", "yes"}};
  with_relay(options, [&](mux::Stream visitor, tcp::socket& origin) -> asio::awaitable<void> {
    co_await mux::test::write_text(
        visitor, "GET /ws HTTP/1.1\r\nHost: pub\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n");
    std::string held;
    const std::string head = co_await read_until(origin, held, "\r\n\r\n");
    EXPECT_NE(head.find("Host: 127.0.0.1:"), std::string::npos);
    // The 101 and the bytes after it come in one write, and those bytes look like another head.
    // The relay must stop editing at the exact end of the 101, inside the chunk it has read.
    const std::string switched =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\nHTTP/1.1 200 raw\r\n\r\n";
    co_await asio::async_write(origin, asio::buffer(switched), asio::use_awaitable);
    // Also made to look like a request with a Host line. It may reach the relay before the 101 has
    // been read, so the relay may not edit it as a request while the upgrade is undecided.
    const std::string frames = "GET / HTTP/1.1\r\nHost: pub\r\n\r\n\x81\x05hello";
    co_await mux::test::write_text(visitor, frames);
    (void)visitor.close_write();
    const std::string raw = co_await read_socket_to_end(origin);
    EXPECT_EQ(raw, frames);  // no edit after the switch
    origin.close();
    const std::string seen = co_await mux::test::read_to_end(visitor);
    // One, for the head of the 101 itself, which is still HTTP and still edited.
    EXPECT_EQ(count(seen, "X-Served: yes"), 1u) << seen;
    EXPECT_TRUE(seen.ends_with("\r\n\r\nHTTP/1.1 200 raw\r\n\r\n")) << seen;
  });
}

TEST(RelayHttp, KeepsEditingWhenTheOriginRefusesAnUpgrade) {
  config::OriginOptions options;
  options.host_header = "origin.local";
  with_relay(options, [&](mux::Stream visitor, tcp::socket& origin) -> asio::awaitable<void> {
    co_await mux::test::write_text(
        visitor, "GET /ws HTTP/1.1\r\nHost: pub\r\nConnection: upgrade\r\nUpgrade: websocket\r\n\r\n");
    std::string held;
    co_await read_until(origin, held, "\r\n\r\n");
    const std::string refused = "HTTP/1.1 400 No\r\nContent-Length: 0\r\n\r\n";
    co_await asio::async_write(origin, asio::buffer(refused), asio::use_awaitable);
    co_await mux::test::write_text(visitor, "GET /next HTTP/1.1\r\nHost: pub\r\n\r\n");
    (void)visitor.close_write();
    const std::string rest = co_await read_socket_to_end(origin);
    // The first read may have taken bytes beyond the first head, so they are put back in front of
    // the rest.
    const std::string next = held + rest;
    // If the request is missing, find gives npos, and substr would throw. Clamping to the size
    // gives an empty text instead, and the check fails with the received bytes printed.
    const std::string second = next.substr(std::min(next.find("GET /next HTTP/1.1\r\n"), next.size()));
    EXPECT_NE(second.find("\r\nHost: origin.local\r\n"), std::string::npos) << next;
    origin.close();
    co_await mux::test::read_to_end(visitor);
  });
}

// A tunnel whose options edit nothing still reads every head (here for its
// password): each goes as it came, less its Authorization lines, and each
// answer, body and all, reaches the visitor byte for byte however it is cut.
TEST(RelayHttp, PassesHeadsAsTheyCameWhenNothingIsEdited) {
  config::OriginOptions options;
  options.access.basic_auth = {{"u", "p", false}};
  const std::string upload(40000, 'u');
  const std::string requests =
      "GET /a HTTP/1.1\r\nHost: pub\r\nAuthorization: Basic dTpw\r\nX-A: 1\r\n\r\n"
      "POST /b HTTP/1.1\r\nauthorization: Basic dTpw\r\nContent-Length: 40000\r\n\r\n" +
      upload +
      "GET http://pub/c HTTP/1.1\r\nHost: other\r\nAuthorization: Basic dTpw\r\n\r\n"  // read into a message
      "HEAD /d HTTP/1.1\r\nHost: pub\r\n\r\n"
      "GET /e HTTP/1.1\r\nHost: pub\r\nAuthorization: Basic dTpw\r\n\r\n";
  // The first two heads lose their Authorization line, whatever its case, and keep the rest in
  // place. The third is rewritten for its absolute target: path /c, and Host becomes pub instead
  // of other.
  const std::string expected_start =
      "GET /a HTTP/1.1\r\nHost: pub\r\nX-A: 1\r\n\r\n"
      "POST /b HTTP/1.1\r\nContent-Length: 40000\r\n\r\n" +
      upload + "GET /c HTTP/1.1\r\nHost: pub\r\n\r\n";
  const std::string expected_end = "HEAD /d HTTP/1.1\r\nHost: pub\r\n\r\nGET /e HTTP/1.1\r\nHost: pub\r\n\r\n";
  const std::string answers =
      "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"
      "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n"
      "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc"
      "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n"  // HEAD: no body follows
      "HTTP/1.0 200 OK\r\n\r\nto the end";
  // The first value leaves the second write empty. The others fall inside the Content-Length line
  // of the first head (20), 4 bytes into the interim answer that starts at 40 (44), and between
  // the last chunk's 0 and its CRLF (120).
  for (const std::size_t cut : {answers.size(), std::size_t{20}, std::size_t{44}, std::size_t{120}}) {
    SCOPED_TRACE(cut);
    with_relay(options, [&](mux::Stream visitor, tcp::socket& origin) -> asio::awaitable<void> {
      co_await mux::test::write_text(visitor, requests);
      (void)visitor.close_write();
      const std::string got = co_await read_socket_to_end(origin);
      EXPECT_EQ(got, expected_start + expected_end);
      // Two writes make the cut likely, though TCP may still join them. The expected bytes are the
      // same either way.
      co_await asio::async_write(origin, asio::buffer(answers.substr(0, cut)), asio::use_awaitable);
      co_await asio::async_write(origin, asio::buffer(answers.substr(cut)), asio::use_awaitable);
      origin.close();
      const std::string seen = co_await mux::test::read_to_end(visitor);
      EXPECT_EQ(seen, answers);
    });
  }
}

// Lengths just past what a parser's default body bounds allow (1 MiB up,
// 8 MiB down): heads are bounded, bodies never are.
TEST(RelayHttp, PassesBodiesOfAnyLength) {
  config::OriginOptions options;
  options.host_header = "rewrite";
  options.response_header_add = {{"X-Served", "yes"}};
  const std::string upload(1024 * 1024 + 1, 'u');
  const std::string download(8 * 1024 * 1024 + 1, 'd');
  with_relay(options, [&](mux::Stream visitor, tcp::socket& origin) -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    const std::string request =
        "PUT /up HTTP/1.1\r\nHost: pub\r\nContent-Length: " + std::to_string(upload.size()) + "\r\n\r\n" + upload;
    std::string reached, seen;
    auto send_request = [&]() -> asio::awaitable<void> {
      co_await mux::test::write_text(visitor, request);
      (void)visitor.close_write();
    };
    auto take_request = [&]() -> asio::awaitable<void> { reached = co_await read_socket_to_end(origin); };
    // Sending and reading must run together. The body is larger than the buffers on the way are
    // sure to hold, so a sender alone could wait without end for someone to read.
    co_await (send_request() && take_request());
    // On failure print just the start or the size, not megabytes of body.
    EXPECT_TRUE(reached.ends_with("\r\n\r\n" + upload)) << reached.substr(0, 200);
    const std::string answer =
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(download.size()) + "\r\n\r\n" + download;
    auto send_answer = [&]() -> asio::awaitable<void> {
      co_await asio::async_write(origin, asio::buffer(answer), asio::use_awaitable);
      origin.close();
    };
    auto take_answer = [&]() -> asio::awaitable<void> { seen = co_await mux::test::read_to_end(visitor); };
    co_await (send_answer() && take_answer());
    EXPECT_NE(seen.find("X-Served: yes\r\n"), std::string::npos) << seen.substr(0, 200);
    EXPECT_TRUE(seen.ends_with("\r\n\r\n" + download)) << seen.size();
  });
}

TEST(RelayHttp, EndsTheConnectionOnAnOversizedOrMalformedHead) {
  config::OriginOptions options;
  options.host_header = "rewrite";
  // The first head has no end and passes the 64 KiB bound; the second ends properly but has a line
  // without a colon. One element is spelled as std::string so that the list has a single type.
  for (const std::string& bad :
       {"GET / HTTP/1.1\r\nX: " + std::string(70 * 1024, 'a'), std::string("GET / HTTP/1.1\r\nBad Header\r\n\r\n")}) {
    with_relay(
        options,
        [&](mux::Stream visitor, tcp::socket& origin) -> asio::awaitable<void> {
          co_await mux::test::write_text(visitor, bad);
          // Comes back when the relay drops the origin's connection. Being empty shows that the
          // head was checked in full before a byte of it was passed on.
          const std::string reached = co_await read_socket_to_end(origin);
          EXPECT_EQ(reached, "");  // nothing reached the origin
          std::vector<std::uint8_t> buf(1024);
          // Drains whatever the visitor is sent until the stream ends or is reset; the content is
          // not checked here.
          for (;;) {
            auto n = co_await visitor.read_some(buf);
            if (!n || *n == 0) break;
          }
        },
        /*expect_error=*/true);
  }
}

}  // namespace
}  // namespace orvantis::client
