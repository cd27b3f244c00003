// The exchange capture fed the way the stream proxy feeds it: arbitrary
// chunks of each direction.
#include "inspector/capture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace orvantis::inspector {
namespace {

// The span points into `s` and owns nothing, so the string has to outlive the call that reads it.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Feeds `text` in pieces of `piece` bytes (all at once when 0).
void feed(ExchangeCapture& c, bool request, const std::string& text, std::size_t piece = 0) {
  // For an empty `text` the piece stays 0, but the loop below then ends before its first pass, so
  // nothing is fed and the zero step does no harm.
  if (piece == 0) piece = text.size();
  for (std::size_t i = 0; i < text.size(); i += piece) {
    // substr shortens the last piece to what is left. Each piece is a string of its own that dies
    // with the pass, so a capture must copy what it wants to keep.
    const std::string part = text.substr(i, piece);
    request ? c.request_bytes(bytes_of(part)) : c.response_bytes(bytes_of(part));
  }
}

TEST(ExchangeCapture, ReadsHeadsAndBodiesWhateverTheChunking) {
  const std::string request =
      "POST /api/items?x=1 HTTP/1.1\r\nHost: app.test\r\nContent-Type: application/json\r\n"
      "Content-Length: 13\r\n\r\n{\"name\":\"an\"}";
  const std::string response =
      "HTTP/1.1 201 Created\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n";
  // At 1 every token and line end is split between calls. At 64 the 113-byte request arrives as 64
  // and 49 bytes, cut inside the Content-Type value. The capture is new in each pass, so no parser
  // state carries over.
  for (std::size_t piece : {0, 1, 7, 64}) {
    ExchangeCapture c;
    feed(c, true, request, piece);
    feed(c, false, response, piece);
    // No response_ended() is needed here: the zero chunk and the empty line after it finish the
    // response by themselves.
    EXPECT_TRUE(c.response_settled()) << piece;
    const auto d = c.detail();
    ASSERT_TRUE(d.request && d.response) << piece;
    EXPECT_EQ(d.request->method, "POST");
    EXPECT_EQ(d.request->target, "/api/items?x=1");
    EXPECT_EQ(d.request->version, "HTTP/1.1");
    // The comparison is by position, so it also pins the order of the headers and the spelling of
    // their names as sent.
    const std::vector<Header> headers{
        {"Host", "app.test"}, {"Content-Type", "application/json"}, {"Content-Length", "13"}};
    EXPECT_EQ(d.request->headers, headers);
    EXPECT_EQ(d.request->body.kept, "{\"name\":\"an\"}");
    EXPECT_EQ(d.request->body.size, 13u);
    EXPECT_TRUE(d.request->complete);
    EXPECT_EQ(d.response->status, 201);
    EXPECT_EQ(d.response->reason, "Created");
    EXPECT_EQ(d.response->body.kept, "hello world") << "chunked coding removed, piece " << piece;
    // The size counts decoded bytes, 5 + 6 = 11, without the chunk size lines and line ends.
    EXPECT_EQ(d.response->body.size, 11u);
    EXPECT_TRUE(d.response->complete);
  }
}

TEST(ExchangeCapture, KeepsTheFirst64KiBAndCountsTheRest) {
  // 204,803 bytes, well past kBodyKeep, so `size` and `kept` have to part.
  const std::size_t size = 200 * 1024 + 3;
  ExchangeCapture c;
  feed(c, true, "PUT /up HTTP/1.1\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n" + std::string(size, 'u'),
       16384);
  feed(c, false, "HTTP/1.0 200 OK\r\n\r\n");
  EXPECT_FALSE(c.response_settled()) << "a body without length runs to the close";
  EXPECT_FALSE(c.response_body_full());
  // Exactly kBodyKeep bytes: the body must count as full on reaching the limit, not only once it
  // is passed. The ten bytes that follow may then raise only the size.
  feed(c, false, std::string(kBodyKeep, 'd'), 16384);
  EXPECT_TRUE(c.response_body_full());
  feed(c, false, std::string(10, 'd'));
  // With neither a length nor chunks, this call is the only thing that marks the end of the body.
  // Without it the response would stay unsettled and incomplete.
  c.response_ended();
  EXPECT_TRUE(c.response_settled());

  const auto d = c.detail();
  EXPECT_EQ(d.request->body.size, size);
  EXPECT_EQ(d.request->body.kept, std::string(kBodyKeep, 'u'));
  EXPECT_TRUE(d.request->complete);
  EXPECT_EQ(d.response->body.size, kBodyKeep + 10);
  EXPECT_EQ(d.response->body.kept.size(), kBodyKeep);
  EXPECT_TRUE(d.response->complete);
}

TEST(ExchangeCapture, FollowsOnlyTheFirstExchangeOfAConnection) {
  ExchangeCapture c;
  // Both requests arrive in one call, so the capture has to stop in the middle of its input, at
  // the empty line that ends the first one.
  feed(c, true, "GET /first HTTP/1.1\r\n\r\nGET /second HTTP/1.1\r\n\r\n");
  // Content-Length 2 ends the body after "ok". The status line that follows directly must neither
  // join the body nor replace status 200.
  feed(c, false, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokHTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
  feed(c, true, "GET /third HTTP/1.1\r\n\r\n");
  const auto d = c.detail();
  EXPECT_EQ(d.request->target, "/first");
  EXPECT_EQ(d.response->status, 200);
  EXPECT_EQ(d.response->body.kept, "ok");
}

TEST(ExchangeCapture, SkipsInterimAnswersAndTheBodyOfHead) {
  ExchangeCapture interim;
  feed(interim, true, "POST /x HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 1\r\n\r\n");
  // A 1xx answer only precedes the real one, so the capture must go on waiting for a final status
  // line.
  feed(interim, false, "HTTP/1.1 100 Continue\r\n\r\n");
  EXPECT_FALSE(interim.response_settled());
  // The request body is "a" and the response body "b", so bytes filed under the wrong direction
  // would show.
  feed(interim, true, "a");
  feed(interim, false, "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nb");
  EXPECT_EQ(interim.detail().response->status, 200);
  EXPECT_EQ(interim.detail().response->body.kept, "b");

  ExchangeCapture head;
  // An answer to HEAD announces a length but carries no body. The response bytes alone do not tell
  // this; it follows from the method of the request, which is therefore fed first.
  feed(head, true, "HEAD / HTTP/1.1\r\n\r\n");
  feed(head, false, "HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n");
  EXPECT_TRUE(head.response_settled());
  EXPECT_EQ(head.detail().response->body.size, 0u);
}

TEST(ExchangeCapture, BytesThatAreNotHttpLeaveNoHeads) {
  ExchangeCapture c;
  // The length is given because the text holds a zero byte: built from the pointer alone, the
  // string would end after four bytes.
  feed(c, true, std::string("\x16\x03\x01\x02\x00\x01", 6));
  feed(c, false, "SSH-2.0-OpenSSH\r\n");
  c.response_ended();
  EXPECT_TRUE(c.response_settled());
  const auto d = c.detail();
  EXPECT_FALSE(d.request);
  EXPECT_FALSE(d.response);
}

TEST(ExchangeCapture, AHeadPastTheLimitStopsTheCapture) {
  ExchangeCapture c;
  // The request line arrives whole before the oversized header, so the method is still reported
  // while the request stays incomplete. The response is parsed on its own and completes all the
  // same.
  feed(c, true, "GET / HTTP/1.1\r\nX-Big: " + std::string(64 * 1024, 'x') + "\r\n\r\n", 16384);
  feed(c, false, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  const auto d = c.detail();
  ASSERT_TRUE(d.request);
  EXPECT_EQ(d.request->method, "GET");
  EXPECT_FALSE(d.request->complete);
  EXPECT_TRUE(d.response && d.response->complete);
}

}  // namespace
}  // namespace orvantis::inspector

namespace orvantis::inspector {
namespace {

// What one direction may hold at most, with room for the string's growth.
constexpr std::size_t kDirectionBound = 256 * 1024;

// Inputs that never finish a parser state: the capture holds a bounded amount
// however long they go on, then gives up and says so.
TEST(ExchangeCaptureBounds, HostileRequestsAreHeldWithinTheBound) {
  // Each `start` leaves the parser inside an unfinished line, and `fill` holds no line end, so
  // repeating it never lets the parser leave that state.
  struct Case {
    const char* name;
    std::string start;
    char fill;
  } cases[] = {
      {"endless chunk extension", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n1;", 'a'},
      {"endless trailer", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\nX-T: ", 't'},
      {"endless chunk size", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", '1'},
  };
  for (const auto& c : cases) {
    // At 16 MiB the shared budget is far above kDirectionBound, so the limit met here is the
    // capture's own. The budget is declared outside the inner block because it must outlive the
    // capture that points to it.
    CaptureBudget budget(16 << 20);
    {
      ExchangeCapture capture(&budget);
      feed(capture, true, c.start);
      const std::string piece(16 * 1024, c.fill);
      std::size_t peak = 0;
      for (int i = 0; i < 640; ++i) {  // 10 MiB
        capture.request_bytes(bytes_of(piece));
        // Sampled after every piece, since the final figure alone would hide a rise that was
        // released again.
        peak = std::max(peak, budget.held());
      }
      EXPECT_LE(peak, kDirectionBound) << c.name;
      const auto d = capture.detail();
      EXPECT_TRUE(d.limited) << c.name;
      ASSERT_TRUE(d.request) << c.name;
      EXPECT_EQ(d.request->method, "POST") << c.name;
      EXPECT_FALSE(d.request->complete) << c.name;
    }
    EXPECT_EQ(budget.held(), 0u) << c.name << ": an ended capture gives its bytes back";
  }
}

TEST(ExchangeCaptureBounds, HeaderEntriesCountAgainstTheBound) {
  CaptureBudget budget(16 << 20);
  ExchangeCapture capture(&budget);
  std::string head = "GET / HTTP/1.1\r\n";
  // Each header is only four bytes of text, yet it costs a whole entry in memory. Counting text
  // alone would let all 8000 through.
  for (int i = 0; i < 8000; ++i) head += "a:\r\n";  // 32,000 bytes: within the head limit
  feed(capture, true, head + "\r\n", 4096);
  EXPECT_LE(budget.held(), kDirectionBound);
  const auto d = capture.detail();
  EXPECT_TRUE(d.limited);
  ASSERT_TRUE(d.request);
  EXPECT_LT(d.request->headers.size(), 8000u);
  EXPECT_GT(memory_of(d), d.request->headers.size() * kHeaderOverhead) << "each header costs its entry";
}

// Many captures at once share one budget: past it they give up, and what
// they held comes back when they end.
TEST(ExchangeCaptureBounds, CapturesInProgressShareOneBudget) {
  CaptureBudget budget(1 << 20);
  // The answer announces 100,000 bytes but brings 65,536, so no capture completes and each stays
  // in progress. Forty of them would need about 2.5 MiB against a budget of 1 MiB.
  const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(64 * 1024, 'r');
  std::vector<std::unique_ptr<ExchangeCapture>> open;
  int limited = 0;
  for (int i = 0; i < 40; ++i) {
    auto capture = std::make_unique<ExchangeCapture>(&budget);
    feed(*capture, true, "GET / HTTP/1.1\r\n\r\n");
    feed(*capture, false, answer, 8192);
    EXPECT_LE(budget.held(), budget.limit());
    limited += capture->detail().limited;
    // Keeping the captures alive is what fills the budget. If they ended with each pass, their
    // bytes would return and none would be limited.
    open.push_back(std::move(capture));
  }
  // Some captures must give up, but not all: the early ones still find room in the budget.
  EXPECT_GT(limited, 0);
  EXPECT_LT(limited, 40);
  open.clear();
  EXPECT_EQ(budget.held(), 0u);
}

}  // namespace
}  // namespace orvantis::inspector
