/*
 * Drives a live inspector server over loopback TCP and checks what a client sees: the exact JSON
 * of the request list, the page, routing, the Host check, malformed input, connection limits and
 * shutdown. Records are put straight into the shared store and read back through HTTP, so store,
 * JSON writer and server are tested as one path. Fixture tests share one connection between server
 * and client, while the lifecycle and limits tests build the server themselves because they need a
 * chosen port, special limits or an explicit stop.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "inspector/page.hpp"
#include "support.hpp"
#include "tests/support/eventually.hpp"

namespace orvantis::inspector {
namespace {

using namespace test;

// Member order matters: the client's initializer asks the running server for its port, so the
// inspector must be built first. Destruction runs the other way, closing the client socket before
// the server is told to stop and its threads are joined.
class InspectorServerTest : public ::testing::Test {
 protected:
  RunningInspector inspector;
  HttpClient client{inspector.port()};
};

std::string content_type(const ClientResponse& r) { return std::string(r[http::field::content_type]); }

TEST_F(InspectorServerTest, ListsRecordsNewestFirstAsCompactJson) {
  auto& store = *inspector.store;
  // The fields are positional: id, tunnel_id, timestamp, method, path, host, status, duration_ms,
  // req_bytes, resp_bytes, peer_ip. The leading 0 and the {} are only fillers, as the store
  // assigns the id and the timestamp.
  store.record_request({0, "t1", {}, "GET", "/a?b=\"c\"", "app.test", 200, 12, 80, 512, "203.0.113.5"});
  store.record_request({0, "t2", {}, "HTTP", "/", std::nullopt, 0, 3, 9, 0, "198.51.100.7"});
  // Timestamps depend on the clock, so the expected text below borrows them from the store. Index
  // 0 is the newer record.
  const auto records = store.list();

  const auto response = client.get("/api/requests");
  EXPECT_EQ(response.result(), http::status::ok);
  EXPECT_EQ(content_type(response), "application/json");
  // Comparing the whole string pins key order, the lack of whitespace, the escaped quotes in the
  // path and null for an absent host. A parsed comparison would miss the first two.
  const std::string expected =
      R"({"items":[)"
      R"({"id":2,"tunnel_id":"t2","timestamp":")" +
      records[0].timestamp +
      R"(","method":"HTTP","path":"/","host":null,"status":0,"duration_ms":3,"req_bytes":9,"resp_bytes":0,"peer_ip":"198.51.100.7"},)"
      R"({"id":1,"tunnel_id":"t1","timestamp":")" +
      records[1].timestamp +
      R"(","method":"GET","path":"/a?b=\"c\"","host":"app.test","status":200,"duration_ms":12,"req_bytes":80,"resp_bytes":512,"peer_ip":"203.0.113.5"})"
      R"(],"total":2})";
  EXPECT_EQ(response.body(), expected);
}

TEST_F(InspectorServerTest, ListAfter201RecordsStartsAt201WithTotal200) {
  // One more than the store holds: id 1 is pushed out, leaving 201 down to 2. The total is
  // therefore the number of records held, not the number ever recorded.
  for (int i = 0; i < 201; ++i)
    inspector.store->record_request({0, "t", {}, "GET", "/", std::nullopt, 200, 0, 0, 0, "1.1.1.1"});
  const auto body = nlohmann::json::parse(client.get("/api/requests").body());
  EXPECT_EQ(body["total"], 200);
  ASSERT_EQ(body["items"].size(), 200u);
  EXPECT_EQ(body["items"].front()["id"], 201);
  EXPECT_EQ(body["items"].back()["id"], 2);
}

TEST_F(InspectorServerTest, EmptyStoreGivesEmptyList) {
  EXPECT_EQ(client.get("/api/requests").body(), R"({"items":[],"total":0})");
}

TEST_F(InspectorServerTest, BytesThatAreNotUtf8DoNotBreakTheList) {
  // 0xff can never occur in UTF-8 and 0xc3 is a lead byte without its continuation. By default
  // nlohmann's dump throws on such strings, so the server has to replace the bad bytes for a
  // response to exist at all.
  inspector.store->record_request({0, "t\xff", {}, "GET", "/", std::nullopt, 200, 0, 0, 0, "\xc3"});
  const auto response = client.get("/api/requests");
  EXPECT_EQ(response.result(), http::status::ok);
  const auto body = nlohmann::json::parse(response.body());
  // EF BF BD is U+FFFD, the replacement character. The peer address is covered by the parse above,
  // which rejects invalid UTF-8 anywhere in the body.
  EXPECT_EQ(body["items"][0]["tunnel_id"], "t\xEF\xBF\xBD");
}

TEST_F(InspectorServerTest, ServesThePage) {
  const auto response = client.get("/");
  EXPECT_EQ(response.result(), http::status::ok);
  EXPECT_EQ(content_type(response), "text/html; charset=utf-8");
  const std::string& page = response.body();
  // Each text is searched for byte for byte, so even a changed space inside a style rule or script
  // call fails here, while the markup between these pieces may change freely.
  for (const char* text : {
           "<html lang=\"vi\">",
           "<title>Orvantis Local HTTP Inspector</title>",
           "<h1>Orvantis Local HTTP Inspector</h1>",
           "Tự động cập nhật mỗi 2 giây · Tối đa 200 yêu cầu gần nhất",
           "<th>#</th><th>Method</th><th>Path</th><th>Status</th><th>Latency</th>"
           "<th>RX / TX</th><th>Peer IP</th><th>Thời gian</th>",
           "colspan=\"8\">Chưa có yêu cầu HTTP nào...</td>",
           "fetch('/api/requests'",
           "setInterval(refresh, 2000)",
           "#0f172a",
           "#e2e8f0",
           "#1e293b",
           "border-radius",
           "text-transform: uppercase",
           "#4ade80",
           "#facc15",
           "#fb923c",
           "#f87171",
           "#38bdf8",
           "monospace",
       }) {
    EXPECT_NE(page.find(text), std::string::npos) << text;
  }
}

// A query string does not affect the route, but a trailing slash makes a different path. The path
// is judged before the method: POST to an unknown path gives 404, and 405 is kept for paths that
// exist. The cases share one connection, so error answers must leave it open too.
TEST_F(InspectorServerTest, RoutesByPathAndMethod) {
  const struct {
    http::verb method;
    const char* target;
    http::status status;
  } cases[] = {
      {http::verb::get, "/", http::status::ok},
      {http::verb::get, "/api/requests", http::status::ok},
      {http::verb::get, "/api/requests?since=3", http::status::ok},
      {http::verb::head, "/", http::status::ok},
      {http::verb::get, "/api/requests/", http::status::not_found},
      {http::verb::get, "/index.html", http::status::not_found},
      {http::verb::get, "/api", http::status::not_found},
      {http::verb::post, "/api/requests", http::status::method_not_allowed},
      {http::verb::delete_, "/", http::status::method_not_allowed},
      {http::verb::post, "/nope", http::status::not_found},
  };
  for (const auto& c : cases) {
    const auto response = client.send(c.method, c.target);
    EXPECT_EQ(response.result(), c.status) << c.method << " " << c.target;
    // A HEAD answer carries the length of the page it leaves out. The client tells its parser to
    // skip the body for this method, or it would wait for bytes that never come.
    if (c.method == http::verb::head) {
      EXPECT_EQ(response[http::field::content_length], std::to_string(inspector_page().size()));
    }
  }
}

// Only our own name with our own port: a rebound foreign name is refused.
TEST_F(InspectorServerTest, AnswersOnlyItsOwnHostNames) {
  const std::string port = std::to_string(inspector.port());
  // The neighbouring port must itself be a valid number, and 65535 has no successor, so that case
  // falls back to 1.
  const std::string other_port = std::to_string(inspector.port() == 65535 ? 1 : inspector.port() + 1);
  // The name is compared without regard to case, but the port is required and must match exactly.
  // Adding "0" to the port, such as 8080 becoming 80800, catches a check that compares only a
  // prefix.
  const struct {
    std::string host;  // empty: no Host header
    http::status status;
  } cases[] = {
      {"127.0.0.1:" + port, http::status::ok},
      {"localhost:" + port, http::status::ok},
      {"LocalHost:" + port, http::status::ok},
      {"evil.example:" + port, http::status::forbidden},
      {"evil.example", http::status::forbidden},
      {"127.0.0.1", http::status::forbidden},
      {"localhost", http::status::forbidden},
      {"localhost:" + other_port, http::status::forbidden},
      {"127.0.0.1:" + port + "0", http::status::forbidden},
      {"127.0.0.2:" + port, http::status::forbidden},
      {"localhost.:" + port, http::status::forbidden},
      {"[::1]:" + port, http::status::forbidden},
      {"", http::status::forbidden},  // no Host header
  };
  for (const auto& c : cases) {
    // The missing path shows that the Host check comes before routing: a foreign host gets 403
    // there, not a 404 that would tell it which paths exist.
    for (const char* target : {"/", "/api/requests", "/missing"}) {
      const auto response = client.send(http::verb::get, target, c.host);
      // True only for an accepted host asking for the missing path, the one combination where the
      // expected status differs from the table.
      const bool routed = c.status == http::status::ok && std::string_view(target) == "/missing";
      EXPECT_EQ(response.result(), routed ? http::status::not_found : c.status) << c.host << " " << target;
      if (c.status == http::status::forbidden) {
        EXPECT_EQ(response.body(), "");
      }
    }
  }
}

// Both requests use the same socket, so a server that closed after the first would make the second
// throw. The record added in between must show up, which means the list is built per request.
TEST_F(InspectorServerTest, KeepsConnectionOpenBetweenRequests) {
  EXPECT_EQ(client.get("/").result(), http::status::ok);
  inspector.store->record_request({0, "t", {}, "GET", "/", std::nullopt, 200, 0, 0, 0, "1.1.1.1"});
  EXPECT_EQ(nlohmann::json::parse(client.get("/api/requests").body())["total"], 1);
}

TEST_F(InspectorServerTest, GarbageGets400AndServerGoesOn) {
  // The 400 must be read before the close is checked, because closed_by_server reads one byte and
  // reports false if that byte is response data. The connection is spent afterwards, so each later
  // step opens a new one.
  client.send_raw("NOT AN HTTP REQUEST\r\n\r\n");
  EXPECT_EQ(client.receive().result(), http::status::bad_request);
  EXPECT_TRUE(client.closed_by_server());

  HttpClient next(inspector.port());
  // No line end is ever sent, so the answer must come from the size limit and not from waiting for
  // the line to finish.
  next.send_raw(std::string(20000, 'A'));  // a request line past the header limit
  EXPECT_EQ(next.receive().result(), http::status::bad_request);

  HttpClient after(inspector.port());
  EXPECT_EQ(after.get("/").result(), http::status::ok);
}

TEST_F(InspectorServerTest, HalfSentRequestThenCloseLeavesServerServing) {
  {
    // The inner scope destroys this client in the middle of a header name, so the server sees end
    // of stream with an incomplete head. The fixture's client, connected earlier, must still be
    // served.
    HttpClient half(inspector.port());
    half.send_raw("GET /api/requests HTTP/1.1\r\nHo");
  }
  EXPECT_EQ(client.get("/").result(), http::status::ok);
}

TEST(InspectorServerLifecycle, UrlNamesThePortActuallyListenedOn) {
  // Port 0 lets the system choose, so the URL has to be built from the bound port and not from the
  // requested one.
  RunningInspector inspector(0);
  ASSERT_TRUE(inspector.server);
  EXPECT_NE(inspector.port(), 0);
  EXPECT_EQ(inspector.server->url(), "http://127.0.0.1:" + std::to_string(inspector.port()));
}

TEST(InspectorServerLifecycle, BusyPortPrintsNoticeAndGivesNoServer) {
  asio::io_context io;
  // This acceptor keeps the port bound and listening until the test ends, which makes the
  // inspector's own bind fail.
  tcp::acceptor taken(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
  const auto port = taken.local_endpoint().port();

  ::testing::internal::CaptureStderr();
  // The notice is printed while the constructor runs, so construction must sit between the two
  // capture calls. A failed start leaves the optional empty and starts no threads, and port() must
  // not be called on this object because it dereferences that optional.
  RunningInspector inspector(port);
  const std::string notice = ::testing::internal::GetCapturedStderr();

  EXPECT_FALSE(inspector.server);
  EXPECT_EQ(notice, "[Orvantis] Không mở được Inspector trên cổng " + std::to_string(port) + " (" +
                        asio::error::make_error_code(asio::error::address_in_use).message() +
                        "); tiếp tục không có Inspector.\n");
}

// Both ways of stopping end every task: the runner threads return.
TEST(InspectorServerLifecycle, ShutdownOrStopClosesIdleConnectionsAndListener) {
  for (bool by_signal : {true, false}) {
    RunningInspector inspector;
    HttpClient idle(inspector.port());
    // A completed exchange proves the connection was accepted and is now idle between requests,
    // the state in which the stop must reach it.
    EXPECT_EQ(idle.get("/").result(), http::status::ok);

    if (by_signal) {
      inspector.shutdown.raise();
    } else {
      inspector.server->stop();
    }
    EXPECT_TRUE(idle.closed_by_server()) << by_signal;
    // Joining first guarantees that the server's tasks have ended before the late connect, which
    // could otherwise still reach the listener. The server object outlives its tasks, so port()
    // stays usable.
    inspector.join();

    asio::io_context io;
    tcp::socket late(io);
    boost::system::error_code ec;
    late.connect({asio::ip::make_address_v4("127.0.0.1"), inspector.port()}, ec);
    EXPECT_EQ(ec, asio::error::connection_refused) << by_signal;
  }
}

// A local process must not hold the inspector's connections (and the client's
// files) for ever: a half-sent head, an idle keep-alive connection and
// connections past the cap are all closed, and a well-behaved client is served.
TEST(InspectorServerLimits, SlowIdleAndExcessConnectionsAreClosed) {
  using std::chrono::milliseconds;
  // Eight slots, with time-outs of 3 and 3.5 seconds that leave room to tell an immediate close
  // from a timed one.
  RunningInspector inspector(0, nullptr, ServerLimits{milliseconds(3000), milliseconds(3500), 8});
  std::vector<std::unique_ptr<HttpClient>> held;
  for (int i = 0; i < 8; ++i) {
    held.push_back(std::make_unique<HttpClient>(inspector.port()));
    // Even clients stop inside a header, odd ones send nothing at all, so four connections of each
    // kind fill the eight slots.
    if (i % 2 == 0) held.back()->send_raw("GET /api/requests HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow");
  }
  // The server takes connections one at a time in the order they arrived, so
  // the eight are counted before the ninth is taken.
  HttpClient excess(inspector.port());
  EXPECT_TRUE(excess.closed_by_server());
  // Closed at once, not after a time-out: the eight are all still open.
  for (auto& c : held) EXPECT_TRUE(c->still_open()) << "the excess connection was not closed at once";

  // Each call blocks until its connection ends. It would fail if the server sent a byte first, so
  // time-outs have to close without an answer.
  for (auto& c : held) EXPECT_TRUE(c->closed_by_server());

  // With the slots free again, a normal client is served and kept alive.
  HttpClient fine(inspector.port());
  EXPECT_EQ(fine.get("/api/requests").result(), http::status::ok);
  EXPECT_EQ(fine.get("/api/requests").result(), http::status::ok);
}

// Local clients that pipeline requests and never read the answers: each is
// closed once its answers stop going out (the write time-out) or past the run
// of pipelined answers, so their slots come free for others.
TEST(InspectorServerLimits, ClientsThatNeverReadLoseTheirSlots) {
  using std::chrono::milliseconds;
  // Four slots, a write time-out of one second and a run of at most 16 pipelined answers.
  RunningInspector inspector(0, nullptr,
                             ServerLimits{milliseconds(3000), milliseconds(3500), 4, milliseconds(1000), 16});
  std::string many;
  // Each request is 35 bytes, so 200 of them make 7,000 bytes per socket: far past the run of 16,
  // yet small enough for ordinary socket buffers to take in one blocking write.
  for (int i = 0; i < 200; ++i) many += "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  asio::io_context io;  // outlives the sockets
  std::vector<std::unique_ptr<tcp::socket>> greedy;
  for (int i = 0; i < 4; ++i) {
    auto socket = std::make_unique<tcp::socket>(io);
    socket->open(tcp::v4());
    // The buffer size is set between open and connect because the receive window is negotiated
    // during the handshake. Connecting an unopened socket would open it too late for this.
    socket->set_option(asio::socket_base::receive_buffer_size(4096));  // fills after a few answers
    socket->connect({asio::ip::make_address_v4("127.0.0.1"), inspector.port()});
    asio::write(*socket, asio::buffer(many));
    greedy.push_back(std::move(socket));
  }
  const bool served = testing::eventually(
      [&] {
        // Every try needs a new connection, as one turned away cannot be used again. With the
        // slots full, connecting, writing or reading throws, and that counts as "not yet".
        try {
          HttpClient fresh(inspector.port());
          return fresh.get("/api/requests").result() == http::status::ok;
        } catch (const std::exception&) {
          return false;  // closed at once: every slot is still held
        }
      },
      std::chrono::seconds(15), milliseconds(200));
  EXPECT_TRUE(served) << "the clients that never read kept every slot";
}

TEST(InspectorServerLifecycle, SignalRaisedBeforeStartEndsServerAtOnce) {
  asio::io_context io;
  Signal shutdown;
  // Nothing else will end this server: there is no client, no stop() and no later raise. Its tasks
  // must notice a signal that is already set when they first run, or io.run() below never returns.
  shutdown.raise();
  auto server = start_inspector(io.get_executor(), 0, std::make_shared<InspectorStore>(), shutdown);
  ASSERT_TRUE(server);
  io.run();  // returns only when the server's tasks have ended
  SUCCEED();
}

}  // namespace
}  // namespace orvantis::inspector
