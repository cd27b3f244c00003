// A connection's bytes split into exchanges (a request and the answer to it),
// as the inspector records them: keep-alive, pipelining, bodies of every
// framing, interim answers, upgrades, HTTP/2 and bytes that are not HTTP.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/http_exchanges.hpp"
#include "net/http_head.hpp"

namespace orvantis::client {
namespace {

// A view, not a copy: the string must outlive the call that takes the span. Callers here pass
// named strings, which do.
std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Member order matters, as the tables below fill it by position: start, status, request bytes,
// response bytes, ended. A status of 0 means that no final status was reported.
struct Seen {
  RequestStart start;
  std::uint16_t status = 0;
  std::size_t req_bytes = 0;
  std::size_t resp_bytes = 0;
  bool ended = false;
  bool operator==(const Seen&) const = default;
};

// gtest uses this to print a Seen when a comparison fails; without it the report would be a dump
// of raw bytes.
std::ostream& operator<<(std::ostream& out, const Seen& s) {
  return out << s.start.method << " " << s.start.path << " host=" << s.start.host.value_or("-") << " "
             << s.start.version << " -> " << s.status << " req=" << s.req_bytes << " resp=" << s.resp_bytes
             << (s.ended ? " ended" : "");
}

// Folds the callbacks into one record per exchange, indexed by the exchange number. Byte counts
// add up over calls, so the result does not depend on how the splitter cuts its spans.
class Events : public ExchangeEvents {
 public:
  std::vector<Seen> seen;
  std::string errors;

  void request_started(std::size_t n, const RequestStart& start) override {
    // Numbers must be dense and rising: the first exchange is 0, and the next start must carry the
    // current size of the list. A gap or a repeat is noted here, and the record is still appended.
    if (n != seen.size()) errors += "start out of order; ";
    seen.push_back({start});
  }
  void request_bytes(std::size_t n, std::span<const std::uint8_t> b) override { at(n).req_bytes += b.size(); }
  void response_started(std::size_t n, std::uint16_t status) override { at(n).status = status; }
  void response_bytes(std::size_t n, std::span<const std::uint8_t> b) override { at(n).resp_bytes += b.size(); }
  void response_ended(std::size_t n) override { at(n).ended = true; }

 private:
  Seen& at(std::size_t n) {
    // Stands in for an exchange that was not started, so that a stray event is reported through
    // errors instead of indexing past the end. Being static, it keeps its counts across calls, and
    // no test reads them.
    static Seen nowhere;
    if (n < seen.size()) return seen[n];
    errors += "event for unknown exchange; ";
    return nowhere;
  }
};

// One step of a connection: bytes of one direction, in the order they pass.
struct Step {
  // True for bytes of the requesting side, which go to request(); false for those of the answering
  // side, which go to response().
  bool up;
  std::string bytes;
};

const std::string kGet = "GET /a HTTP/1.1\r\nHost: app.vn\r\n\r\n";
const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi";

RequestStart get(const std::string& path, std::optional<std::string> host = "app.vn") {
  return {"GET", path, std::move(host), "HTTP/1.1"};
}

TEST(ExchangeSplitter, FindsEveryExchangeOfAConnection) {
  const std::string post = "POST /up HTTP/1.1\r\nHost: app.vn\r\nContent-Length: 5\r\n\r\nhello";
  const std::string chunked = "HTTP/1.1 201 Created\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n";
  const std::string head = "HEAD /h HTTP/1.1\r\nHost: app.vn\r\n\r\n";
  const std::string head_ok = "HTTP/1.1 200 OK\r\nContent-Length: 999\r\n\r\n";
  const std::string upgrade = "GET /ws HTTP/1.1\r\nHost: app.vn\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n";
  const std::string switched = "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n";
  const std::string preface(net::kHttp2Preface);
  const std::string absolute = "GET http://x.vn/p HTTP/1.1\r\nHOST:   spaced  \r\n\r\n";
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<Seen> expected;
  };
  // Sizes count whole messages, head and framing included: kGet is 33 bytes and kOk is 40, of
  // which the body is just 2. In the HEAD case the announced 999 bytes do not follow, and a
  // splitter waiting for them would swallow the next answer. Interim bytes count towards the same
  // exchange (25 for the 100 head), but the status is that of the final answer.
  const std::vector<Case> cases{
      {"three requests on one connection",
       {{true, kGet}, {false, kOk}, {true, kGet}, {false, kOk}, {true, kGet}, {false, kOk}},
       {{get("/a"), 200, kGet.size(), kOk.size(), true},
        {get("/a"), 200, kGet.size(), kOk.size(), true},
        {get("/a"), 200, kGet.size(), kOk.size(), true}}},
      {"pipelined in one chunk each way",
       {{true, kGet + post}, {false, kOk + chunked}},
       {{get("/a"), 200, kGet.size(), kOk.size(), true},
        {{"POST", "/up", "app.vn", "HTTP/1.1"}, 201, post.size(), chunked.size(), true}}},
      {"heads and bodies split byte by byte",
       [&] {
         // One byte per step puts a cut at each possible place in the heads, the length-bound body
         // and the chunk framing. The whole messages sent afterwards show that the splitter stands
         // at a message boundary again on both sides.
         std::vector<Step> steps;
         for (char c : post) steps.push_back({true, std::string(1, c)});
         for (char c : chunked) steps.push_back({false, std::string(1, c)});
         steps.push_back({true, kGet});
         steps.push_back({false, kOk});
         return steps;
       }(),
       {{{"POST", "/up", "app.vn", "HTTP/1.1"}, 201, post.size(), chunked.size(), true},
        {get("/a"), 200, kGet.size(), kOk.size(), true}}},
      {"the answer to HEAD has no body",
       {{true, head}, {false, head_ok}, {true, kGet}, {false, kOk}},
       {{{"HEAD", "/h", "app.vn", "HTTP/1.1"}, 200, head.size(), head_ok.size(), true},
        {get("/a"), 200, kGet.size(), kOk.size(), true}}},
      {"an interim answer before the final one",
       {{true, kGet}, {false, "HTTP/1.1 100 Continue\r\n\r\n" + kOk}},
       {{get("/a"), 200, kGet.size(), 25 + kOk.size(), true}}},
      {"an upgrade stays one exchange",
       {{true, upgrade}, {false, switched}, {true, "\x81\x02hi"}, {false, "\x81\x02yo" + kOk}, {true, kGet}},
       {{{"GET", "/ws", "app.vn", "HTTP/1.1"},
         101,
         upgrade.size() + 4 + kGet.size(),
         switched.size() + 4 + kOk.size(),
         true}}},
      {"a refused upgrade lets the connection go on",
       {{true, upgrade}, {false, kOk}, {true, kGet}, {false, kOk}},
       {{{"GET", "/ws", "app.vn", "HTTP/1.1"}, 200, upgrade.size(), kOk.size(), true},
        {get("/a"), 200, kGet.size(), kOk.size(), true}}},
      {"HTTP/2 is one exchange",
       {{true, preface.substr(0, 10)}, {true, preface.substr(10) + "frames"}, {false, "settings"}, {true, kGet}},
       {{{"PRI", "*", std::nullopt, "HTTP/2"}, 0, preface.size() + 6 + kGet.size(), 8, true}}},
      {"not HTTP",
       {{true, "SSH-2.0-OpenSSH\r\n"}, {false, "SSH-2.0-x\r\n"}},
       {{{"HTTP", "/", std::nullopt, ""}, 0, 17, 11, true}}},
      {"an answer read until the close",
       {{true, kGet}, {false, "HTTP/1.0 200 OK\r\n\r\nall of it"}},
       {{get("/a"), 200, kGet.size(), 28, true}}},
      {"Host trimmed, or absent, and an absolute target as sent",
       {{true, absolute}, {false, kOk}, {true, "GET / HTTP/1.0\r\n\r\n"}, {false, kOk}},
       {{get("http://x.vn/p", "spaced"), 200, absolute.size(), kOk.size(), true},
        {{"GET", "/", std::nullopt, "HTTP/1.0"}, 200, 18, kOk.size(), true}}},
      {"a connection cut inside a head",
       {{true, kGet}, {false, "HTTP/1.1 200 OK\r\nContent-Le"}},
       {{get("/a"), 0, kGet.size(), 27, false}}},
  };
  // After a 101, an HTTP/2 preface or non-HTTP bytes, later text that looks like a message adds to
  // the counts and starts no new exchange. The upgrade case therefore counts its head, 4 frame
  // bytes and a whole kGet upwards. The SSH case keeps a placeholder start, status 0 and plain
  // totals of 17 and 11 bytes.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Events events;
    ExchangeSplitter splitter(events);
    for (const auto& step : c.steps) {
      if (step.up) splitter.request(bytes(step.bytes));
      else splitter.response(bytes(step.bytes));
    }
    // An answer without a length ends with the connection, so its bytes alone cannot show the end;
    // this call does. It does not complete what was cut: in the last case 27 bytes of a head are
    // counted, while the status stays 0 and ended stays false.
    splitter.finish();
    EXPECT_EQ(events.errors, "");
    EXPECT_EQ(events.seen, c.expected);
  }
}

// Two limits on what a peer can make the splitter keep: the number of unanswered exchanges and the
// length of an unfinished head.
TEST(ExchangeSplitter, BoundsWhatItHolds) {
  Events events;
  ExchangeSplitter splitter(events);
  // Requests nobody answers: past the bound they join the newest exchange.
  std::string many;
  for (std::size_t i = 0; i < ExchangeSplitter::kMaxOpen + 8; ++i) many += kGet;
  splitter.request(bytes(many));
  EXPECT_EQ(events.seen.size(), ExchangeSplitter::kMaxOpen);
  // Of kMaxOpen + 8 requests, the last one to get its own exchange also takes the 8 that follow: 1
  // + 8 = 9 times the size of kGet. No bytes go uncounted.
  EXPECT_EQ(events.seen.back().req_bytes, 9 * kGet.size());

  // A head that never ends is not HTTP past the reader's bound.
  Events endless;
  ExchangeSplitter other(endless);
  // Each repeat ends in a single CRLF, so the blank line that would close the head does not come,
  // however often it is sent.
  const std::string line = "GET / HTTP/1.1\r\nX: " + std::string(1024, 'a') + "\r\n";
  // The test is made before adding, so the loop stops once the total sent has passed the bound, by
  // at most one line.
  for (std::size_t sent = 0; sent <= net::kMaxHttpHead; sent += line.size()) other.request(bytes(line));
  ASSERT_EQ(endless.seen.size(), 1u);
  EXPECT_EQ(endless.seen[0].start.method, "HTTP");
  // The bytes held while the head was still undecided are credited to the fallback exchange, not
  // dropped, so its count exceeds the bound.
  EXPECT_GT(endless.seen[0].req_bytes, net::kMaxHttpHead);
}

}  // namespace
}  // namespace orvantis::client
