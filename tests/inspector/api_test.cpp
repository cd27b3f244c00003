// The API beside the list: record details, replay, tunnels and metrics, over
// a real inspector server and, for replays, a real local service.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <mutex>

#include "../support/net.hpp"
#include "support.hpp"

namespace orvantis::inspector {
namespace {

using namespace test;
using orvantis::testing::TcpServer;
using Json = nlohmann::json;

// Answers every request with what it received, as text/plain.
class EchoService {
 public:
  // The handler reads one request, stores its raw bytes and sends the same bytes back as the body.
  // A test can therefore check the exact wire text twice: through received() and through the
  // response body the inspector recorded.
  EchoService()
      : server_([this](int fd) {
          std::string got;
          char buf[4096];
          for (;;) {
            const auto end = got.find("\r\n\r\n");
            // A request is complete once the blank line has arrived and the bytes after it reach
            // the announced length. With the default 7-byte body that means end + 4 + 7 bytes.
            // Waiting for the peer to close instead would stall, as the sender is itself waiting
            // for the answer.
            if (end != std::string::npos && got.size() >= end + 4 + content_length(got)) break;
            const auto n = ::recv(fd, buf, sizeof buf, 0);
            // A closed or failed socket ends the read, and whatever has arrived by then is still
            // stored and echoed.
            if (n <= 0) break;
            got.append(buf, static_cast<std::size_t>(n));
          }
          {
            // The request is stored before the reply goes out, so a test that has seen the
            // replay's answer will find the request in received(). Swapping the two steps would
            // make those checks a race.
            std::lock_guard lock(mutex_);
            received_.push_back(got);
          }
          const std::string reply =
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(got.size()) +
              "\r\n\r\n" + got;
          orvantis::testing::send_all(fd, reply.data(), reply.size());
        }) {}

  std::string target() const { return "127.0.0.1:" + std::to_string(server_.port()); }
  // Hands out a copy made under the lock, so the caller can compare it while the handler is still
  // free to append.
  std::vector<std::string> received() {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  static std::size_t content_length(const std::string& head) {
    // The offset 16 is the length of "Content-Length: ". The match is case-sensitive, and
    // std::stoul stops at the first non-digit, so the rest of the text does no harm. Without the
    // header the length is 0 and the request ends at its blank line.
    const auto at = head.find("Content-Length: ");
    return at == std::string::npos ? 0 : std::stoul(head.substr(at + 16));
  }
  std::mutex mutex_;
  std::vector<std::string> received_;
  // Declared last, so it is built after the mutex and the vector its handler uses, and destroyed
  // before them.
  TcpServer server_;
};

// Builds the detail most tests attach. A body is given as the bytes kept, the full size on the
// wire and whether the bytes were dropped; here the first two agree, so nothing counts as
// truncated. Content-Length follows the body argument, 7 for the default.
ExchangeDetail recorded_post(std::string body = R"({"a":1})") {
  ExchangeDetail d;
  d.request = RequestDetail{"POST",
                            "/hook?x=1",
                            "HTTP/1.1",
                            {{"Host", "app.test"},
                             {"Content-Type", "application/json"},
                             {"Content-Length", std::to_string(body.size())},
                             {"Connection", "keep-alive"}},
                            {body, body.size(), false},
                            true};
  // These four bytes are not valid UTF-8, which forces the base64 form in the API. The explicit
  // length 4 is needed because the second byte is a NUL, where a plain C string would end.
  d.response = ResponseDetail{500,
                              "Internal Server Error",
                              "HTTP/1.1",
                              {{"Content-Length", "4"}},
                              {std::string("\xff\x00\x01\x02", 4), 4, false},
                              true};
  return d;
}

class InspectorApiTest : public ::testing::Test {
 protected:
  InspectorApiTest() {
    // Runs after all members are built, so the service already has a port to give as the local
    // target of tun1. Replays look the target up through these stats.
    stats->connected("hcm1",
                     {{"tun1", "http", "https://demo.orvantis.vn", service.target(), "none", 0, false, std::nullopt}});
  }

  // Adds the list entry first, since its id is needed to attach the detail. The record carries
  // status 500 and 12 ms, the figures the detail test reads back.
  std::uint64_t record_post() {
    const auto id = inspector.store->record_request(
        {0, "tun1", {}, "POST", "/hook?x=1", "app.test", 500, 12, 150, 60, "203.0.113.5"});
    inspector.store->attach_detail(id, recorded_post());
    return id;
  }

  // Empty edits ask for the request as recorded. Passing fields replaces the default header rather
  // than adding to it, so a test that wants the replay accepted must name the header itself.
  ClientResponse replay(std::uint64_t id, const std::string& edits = {},
                        std::vector<std::pair<std::string, std::string>> fields = {{"X-Orvantis-Inspector", "1"}}) {
    return client.send_with(http::verb::post, "/api/requests/" + std::to_string(id) + "/replay", fields, edits);
  }

  EchoService service;
  std::shared_ptr<SessionStats> stats = std::make_shared<SessionStats>();
  // Member order matters here: the inspector takes the stats above it, and the client below needs
  // the port of an inspector that is already running.
  RunningInspector inspector{0, stats};
  HttpClient client{inspector.port()};
};

TEST_F(InspectorApiTest, RecordDetailShowsHeadsBodiesSizesAndTiming) {
  const auto id = record_post();
  const auto response = client.get("/api/requests/" + std::to_string(id));
  ASSERT_EQ(response.result(), http::status::ok);
  EXPECT_EQ(response[http::field::content_type], "application/json");
  const auto j = Json::parse(response.body());
  EXPECT_EQ(j["id"], id);
  EXPECT_EQ(j["method"], "POST");
  EXPECT_EQ(j["status"], 500);
  // The detail spells out a missing origin as null, while the list leaves the key out altogether.
  EXPECT_EQ(j["replay_of"], nullptr);
  EXPECT_EQ(j["first_byte_ms"], 12);
  EXPECT_EQ(j["duration_ms"], 12);
  const auto& q = j["request"];
  EXPECT_EQ(q["target"], "/hook?x=1");
  EXPECT_EQ(q["version"], "HTTP/1.1");
  EXPECT_EQ(q["headers"][1], (Json{{"name", "Content-Type"}, {"value", "application/json"}}));
  EXPECT_EQ(q["body"], (Json{{"size", 7},
                             {"kept", 7},
                             {"truncated", false},
                             {"dropped", false},
                             {"encoding", "utf8"},
                             {"data", R"({"a":1})"}}));
  const auto& r = j["response"];
  EXPECT_EQ(r["status"], 500);
  EXPECT_EQ(r["reason"], "Internal Server Error");
  EXPECT_EQ(r["body"]["encoding"], "base64");
  // Worked out from the bytes: ff 00 01 gives "/wAB", and the single byte 02 left over gives
  // "Ag==".
  EXPECT_EQ(r["body"]["data"], "/wABAg==");

  // Unknown ids and records without a detail.
  EXPECT_EQ(client.get("/api/requests/999").result(), http::status::not_found);
  // This record never gets a detail, so the answer is still a success with null in place of both
  // heads. The keys have to be present: plain is const, and indexing a const Json with a missing
  // key is undefined.
  const auto bare = inspector.store->record_request({0, "tun1", {}, "GET", "/", std::nullopt, 0, 0, 0, 0, "1.1.1.1"});
  const auto plain = Json::parse(client.get("/api/requests/" + std::to_string(bare)).body());
  EXPECT_EQ(plain["request"], nullptr);
  EXPECT_EQ(plain["response"], nullptr);
  EXPECT_EQ(plain["first_byte_ms"], nullptr);
}

TEST_F(InspectorApiTest, BodiesCutInsideACharacterStayText) {
  const auto id = record_post();
  auto d = recorded_post();
  // The kept part is exactly kBodyKeep bytes: kBodyKeep - 1 letters and the first byte of a
  // two-byte character, out of kBodyKeep + 1 in full. The dangling byte must be left out of the
  // text, not turn the whole body into base64, so the data ends up one byte shorter than what was
  // kept.
  d.request->body = {std::string(kBodyKeep - 1, 'a') + "\xc3", kBodyKeep + 1, false};  // "é" cut in half
  // A second attach for the same id takes the place of the detail record_post() gave it.
  inspector.store->attach_detail(id, d);
  const auto body = Json::parse(client.get("/api/requests/" + std::to_string(id)).body())["request"]["body"];
  EXPECT_EQ(body["encoding"], "utf8");
  EXPECT_EQ(body["truncated"], true);
  EXPECT_EQ(body["data"].get<std::string>().size(), kBodyKeep - 1);
}

TEST_F(InspectorApiTest, RoutesTheNewPaths) {
  // The first record of a fresh store gets id 1, which the literal paths below rely on.
  record_post();
  // Ids are read as numbers, so "01" finds record 1, while the twenty nines exceed the largest
  // 64-bit value (18446744073709551615) and must give 404 instead of wrapping to some other id. A
  // known path with the wrong verb gives 405; OPTIONS on replay is among them, which keeps a
  // preflight from succeeding.
  const struct {
    http::verb method;
    const char* target;
    http::status status;
  } cases[] = {
      {http::verb::get, "/api/requests/1", http::status::ok},
      {http::verb::head, "/api/requests/1", http::status::ok},
      {http::verb::get, "/api/requests/1?pretty=1", http::status::ok},
      {http::verb::get, "/api/requests/01", http::status::ok},
      {http::verb::get, "/api/requests/abc", http::status::not_found},
      {http::verb::get, "/api/requests/-1", http::status::not_found},
      {http::verb::get, "/api/requests/99999999999999999999", http::status::not_found},
      {http::verb::get, "/api/requests/1/", http::status::not_found},
      {http::verb::get, "/api/requests/1/other", http::status::not_found},
      {http::verb::post, "/api/requests/1", http::status::method_not_allowed},
      {http::verb::get, "/api/requests/1/replay", http::status::method_not_allowed},
      {http::verb::options, "/api/requests/1/replay", http::status::method_not_allowed},
      {http::verb::get, "/api/tunnels", http::status::ok},
      {http::verb::post, "/api/tunnels", http::status::method_not_allowed},
      {http::verb::get, "/metrics", http::status::ok},
      {http::verb::get, "/metrics/", http::status::not_found},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(client.send(c.method, c.target).result(), c.status) << c.method << " " << c.target;
    // The same request under a foreign host name is refused whatever the route would have
    // answered, even for paths that are 404 or 405 otherwise. The port is the right one, so the
    // name alone decides.
    EXPECT_EQ(client.send(c.method, c.target, "evil.example:" + std::to_string(inspector.port())).result(),
              http::status::forbidden)
        << c.target;
  }
}

// Only the page itself can replay: the custom header needs a preflight that is
// never granted, and a foreign Origin is refused outright.
TEST_F(InspectorApiTest, ReplayNeedsTheInspectorHeaderAndNoForeignOrigin) {
  const auto id = record_post();
  const std::string own = "http://127.0.0.1:" + std::to_string(inspector.port());
  // The header counts only with the exact value "1". Appending "0" to the own origin turns port
  // 5000 into 50000, which a mere prefix comparison would accept. The last case has the right
  // origin but lacks the header, so neither replaces the other.
  const struct {
    std::vector<std::pair<std::string, std::string>> fields;
    http::status status;
  } cases[] = {
      {{}, http::status::forbidden},
      {{{"X-Orvantis-Inspector", "0"}}, http::status::forbidden},
      {{{"X-Orvantis-Inspector", "true"}}, http::status::forbidden},
      {{{"X-Orvantis-Inspector", "1"}, {"Origin", "http://evil.example"}}, http::status::forbidden},
      {{{"X-Orvantis-Inspector", "1"}, {"Origin", "null"}}, http::status::forbidden},
      {{{"X-Orvantis-Inspector", "1"}, {"Origin", own + "0"}}, http::status::forbidden},
      {{{"Origin", own}}, http::status::forbidden},
  };
  for (const auto& c : cases) EXPECT_EQ(replay(id, {}, c.fields).result(), c.status);
  // A refusal has to come before any effect: nothing reaches the service, and the store holds just
  // the record made above.
  EXPECT_TRUE(service.received().empty());
  EXPECT_EQ(inspector.store->list().size(), 1u);

  // Both spellings of the loopback host count as the page's own origin, provided the port matches.
  EXPECT_EQ(replay(id, {}, {{"X-Orvantis-Inspector", "1"}, {"Origin", own}}).result(), http::status::ok);
  EXPECT_EQ(replay(id, {},
                   {{"X-Orvantis-Inspector", "1"}, {"Origin", "http://localhost:" + std::to_string(inspector.port())}})
                .result(),
            http::status::ok);
  EXPECT_EQ(service.received().size(), 2u);
}

TEST_F(InspectorApiTest, ReplaySendsTheRecordedRequestAndRecordsTheAnswer) {
  const auto id = record_post();
  const auto response = replay(id);
  ASSERT_EQ(response.result(), http::status::ok) << response.body();
  const auto new_id = Json::parse(response.body())["id"].get<std::uint64_t>();
  EXPECT_EQ(new_id, id + 1);

  // The recorded headers go out in their order, but "keep-alive" becomes "close", so the service's
  // answer ends with its connection.
  const std::string sent =
      "POST /hook?x=1 HTTP/1.1\r\nHost: app.test\r\nContent-Type: application/json\r\n"
      "Content-Length: 7\r\nConnection: close\r\n\r\n{\"a\":1}";
  ASSERT_EQ(service.received(), std::vector<std::string>{sent});

  const auto list = Json::parse(client.get("/api/requests").body());
  EXPECT_EQ(list["total"], 2);
  // The list is newest first: item 0 is the replay and item 1 the original.
  EXPECT_EQ(list["items"][0]["id"], new_id);
  EXPECT_EQ(list["items"][0]["replay_of"], id);
  EXPECT_EQ(list["items"][0]["status"], 200);
  EXPECT_EQ(list["items"][0]["peer_ip"], "127.0.0.1");
  EXPECT_EQ(list["items"][0]["host"], "app.test");
  // Counts the whole request as sent, head and body together, not just the 7 body bytes.
  EXPECT_EQ(list["items"][0]["req_bytes"], sent.size());
  EXPECT_FALSE(list["items"][1].contains("replay_of")) << "other records keep their shape";

  const auto detail = Json::parse(client.get("/api/requests/" + std::to_string(new_id)).body());
  EXPECT_EQ(detail["replay_of"], id);
  // The service echoes what it got, so the captured response body must equal the request text.
  EXPECT_EQ(detail["response"]["body"]["data"], sent);
  EXPECT_EQ(detail["request"]["headers"].size(), 4u);
}

TEST_F(InspectorApiTest, ReplayAppliesEdits) {
  const auto id = record_post();
  // An edited header list replaces the recorded one entirely: Host and Content-Type are gone from
  // the text below. Transfer-Encoding is left out, as the body is sent with a length, and that
  // length is counted in bytes: "xin chào" has 8 characters but 9 bytes, since "à" takes two.
  const Json edits{{"method", "PUT"},
                   {"path", "/other"},
                   {"headers", Json::array({Json{{"name", "X-Test"}, {"value", "yes"}},
                                            Json{{"name", "Transfer-Encoding"}, {"value", "chunked"}}})},
                   {"body", "xin chào"}};
  ASSERT_EQ(replay(id, edits.dump()).result(), http::status::ok);
  const std::string sent =
      "PUT /other HTTP/1.1\r\nX-Test: yes\r\nContent-Length: 9\r\nConnection: close\r\n\r\nxin chào";
  EXPECT_EQ(service.received(), std::vector<std::string>{sent});

  // Two kinds of failure are told apart. Edits that are not JSON or have the wrong shape give 409;
  // readable edits that would break the request line or a header give 400. In the "Injected" case
  // the \r\n is a JSON escape, so it becomes a real line break only after parsing.
  const struct {
    std::string edits;
    http::status status;
  } bad[] = {
      {"[1]", http::status::conflict},
      {"not json", http::status::conflict},
      {R"({"method":5})", http::status::conflict},
      {R"({"headers":{"a":"b"}})", http::status::conflict},
      {R"({"headers":[{"name":"A"}]})", http::status::conflict},
      {R"({"method":"GE T"})", http::status::bad_request},
      {R"({"path":"/a b"})", http::status::bad_request},
      {R"({"headers":[{"name":"A","value":"1\r\nInjected: 1"}]})", http::status::bad_request},
      {R"({"headers":[{"name":"A:B","value":"1"}]})", http::status::bad_request},
  };
  for (const auto& c : bad) {
    const auto response = replay(id, c.edits);
    EXPECT_EQ(response.result(), c.status) << c.edits;
    EXPECT_TRUE(Json::parse(response.body()).contains("error")) << c.edits;
  }
  // The count still stands at the one good replay, so none of the bad edits was sent, and none
  // left a record beside the original and that replay.
  EXPECT_EQ(service.received().size(), 1u);
  EXPECT_EQ(inspector.store->list().size(), 2u);
}

TEST_F(InspectorApiTest, ReplayRefusesWhatItCannotSendFaithfully) {
  const auto truncated =
      inspector.store->record_request({0, "tun1", {}, "POST", "/", std::nullopt, 200, 1, 1, 1, "1.1.1.1"});
  auto d = recorded_post();
  // The full size is 5 bytes more than what was kept, so a plain replay would send a shortened
  // body and is refused. An edited body makes the lost bytes irrelevant, which is why the next
  // replay passes.
  d.request->body = {std::string(kBodyKeep, 'a'), kBodyKeep + 5, false};
  inspector.store->attach_detail(truncated, d);
  EXPECT_EQ(replay(truncated).result(), http::status::conflict);
  EXPECT_EQ(replay(truncated, R"({"body":"short"})").result(), http::status::ok) << "an edited body is sent";

  // No detail is attached, so there is no recorded request to send again.
  const auto no_head =
      inspector.store->record_request({0, "tun1", {}, "HTTP", "/", std::nullopt, 0, 1, 1, 0, "1.1.1.1"});
  EXPECT_EQ(replay(no_head).result(), http::status::conflict);

  // This record has a full detail, but tun9 is not a tunnel of the session and so has no local
  // target. That is a conflict, whereas the unknown id further down is 404.
  const auto gone = inspector.store->record_request({0, "tun9", {}, "GET", "/", std::nullopt, 200, 1, 1, 1, "1.1.1.1"});
  inspector.store->attach_detail(gone, recorded_post());
  EXPECT_EQ(replay(gone).result(), http::status::conflict);

  EXPECT_EQ(replay(12345).result(), http::status::not_found);

  // A service that is down: 502 and nothing recorded.
  const auto closed_port = [] {
    // Binding and closing a listener yields a port number that was free a moment ago, so a
    // connection to it is refused at once.
    const int fd = orvantis::testing::listen_loopback(1);
    const auto port = orvantis::testing::bound_port(fd);
    ::close(fd);
    return port;
  }();
  // Connecting again replaces the tunnel list, so tun1 now leads to the closed port although the
  // echo service is still running.
  stats->connected("hcm1", {{"tun1", "http", "https://demo.orvantis.vn", "127.0.0.1:" + std::to_string(closed_port),
                             "none", 0, false, std::nullopt}});
  const auto id = record_post();
  // Taken after record_post(), so any difference at the end could come only from the failed
  // replay.
  const auto before = inspector.store->list().size();
  const auto response = replay(id);
  EXPECT_EQ(response.result(), http::status::bad_gateway);
  EXPECT_NE(Json::parse(response.body())["error"].get<std::string>().find("127.0.0.1:"), std::string::npos);
  EXPECT_EQ(inspector.store->list().size(), before);
}

TEST_F(InspectorApiTest, TunnelsListTheSessionWithItsCounters) {
  {
    // A stream counts as open while its OpenStream object lives. Two are held here for the count
    // of 2, but only the first adds bytes, so the totals stay at 100 and 2000.
    const OpenStream one(stats.get(), "tun1");
    one.counters()->bytes_in += 100;
    one.counters()->bytes_out += 2000;
    const OpenStream two(stats.get(), "tun1");
    // The policy overrides what connected() announced: the mode goes from "none" to "pin", the
    // limit from 0 to 1000000, and the tunnel becomes suspended.
    stats->apply_policy("tun1", 1000000, true, std::string("pin"));
    stats->heartbeat_acknowledged();
    stats->set_session_id("s-42");
    stats->set_edge_addr("edge.example:4443");
    // Compared as one string, so the order of the keys and the absence of spaces are checked too.
    const std::string expected =
        R"({"edge_code":"hcm1","connection":"connected","session_id":"s-42","edge_addr":"edge.example:4443",)"
        R"("tunnels":[{"tunnel_id":"tun1","protocol":"http",)"
        R"("public_url":"https://demo.orvantis.vn","local_target":")" +
        service.target() +
        R"(","auth_mode":"pin","speed_limit_bps":1000000,"suspended":true,"open_connections":2,)"
        R"("bytes_in":100,"bytes_out":2000}]})";
    EXPECT_EQ(client.get("/api/tunnels").body(), expected);
  }
  // Both streams have left their scope, hence the 0 below, and the tunnel stays listed while the
  // session reconnects.
  stats->disconnected();
  const auto j = Json::parse(client.get("/api/tunnels").body());
  EXPECT_EQ(j["connection"], "reconnecting");
  EXPECT_EQ(j["tunnels"][0]["open_connections"], 0);
}

TEST(InspectorApiWithoutSession, TunnelsAndMetricsStillAnswer) {
  // Built without stats, so there is no session at all; the API answers with nulls and an empty
  // list instead of an error.
  RunningInspector inspector;
  HttpClient client(inspector.port());
  EXPECT_EQ(client.get("/api/tunnels").body(),
            R"({"edge_code":null,"connection":"none","session_id":null,"edge_addr":null,"tunnels":[]})");
  const auto metrics = client.get("/metrics");
  EXPECT_EQ(metrics.result(), http::status::ok);
  // The line break in front ties the match to the start of a line, so a "# TYPE" line cannot
  // satisfy it.
  EXPECT_NE(metrics.body().find("\norvantis_session_up 0\n"), std::string::npos);
}

TEST_F(InspectorApiTest, MetricsCarryTheSessionFigures) {
  // Supplies the one 5xx answer of the figures below; the 204 on the next line supplies the one
  // 2xx.
  record_post();
  inspector.store->record_request({0, "tun1", {}, "GET", "/", std::nullopt, 204, 1, 1, 1, "1.1.1.1"});
  const OpenStream open(stats.get(), "tun1");
  open.counters()->bytes_in += 7;
  stats->udp_peer_opened();
  // The fixture has already connected once, so this second call is what makes the reconnect count
  // 1. It comes after the stream was opened, which shows that tun1 keeps its open connection and
  // its 7 bytes across the change.
  stats->connected("hcm2",
                   {{"tun1", "http", "https://demo.orvantis.vn", service.target(), "none", 0, false, std::nullopt}});
  // The link figures are given as a function instead of fixed numbers. 0.125 is exact in binary,
  // so its printed form has no rounding to allow for.
  stats->link_opened([] { return LinkFigures{0.125, 4}; });

  const auto response = client.get("/metrics");
  EXPECT_EQ(response[http::field::content_type], "text/plain; version=0.0.4; charset=utf-8");
  const std::string& text = response.body();
  // Most of the first entries pin a type line together with the sample right after it. The
  // heartbeat entry does the opposite: no heartbeat was acknowledged here, so its type line is
  // followed directly by the next family, with no made-up value.
  for (const char* line : {
           "# TYPE orvantis_session_up gauge\norvantis_session_up 1\n",
           "# TYPE orvantis_reconnects_total counter\norvantis_reconnects_total 1\n",
           "# TYPE orvantis_heartbeat_ack_age_seconds gauge\n# HELP orvantis_edge_rtt_seconds",
           "# TYPE orvantis_edge_rtt_seconds gauge\norvantis_edge_rtt_seconds 0.125\n",
           "# TYPE orvantis_window_waits_total counter\norvantis_window_waits_total 4\n",
           "orvantis_bytes_total{direction=\"in\"} 7\norvantis_bytes_total{direction=\"out\"} 0\n",
           "orvantis_streams_open 1\n",
           "orvantis_streams_total 1\n",
           "orvantis_http_requests_total{class=\"2xx\"} 1\n",
           "orvantis_http_requests_total{class=\"5xx\"} 1\n",
           "orvantis_http_requests_total{class=\"other\"} 0\n",
           "orvantis_udp_peers 1\n",
           "orvantis_tunnel_open_connections{tunnel_id=\"tun1\"} 1\n",
           "orvantis_tunnel_bytes_total{tunnel_id=\"tun1\",direction=\"in\"} 7\n",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
}

}  // namespace
}  // namespace orvantis::inspector
