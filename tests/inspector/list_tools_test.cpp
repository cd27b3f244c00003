// Filtering, clearing and exporting the list (HAR), over a real inspector
// server; and the process series of /metrics.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "config/deployment.hpp"
#include "inspector/metrics.hpp"
#include "inspector/process_metrics.hpp"
#include "inspector/session_stats.hpp"
#include "inspector/store.hpp"
#include "platform/os_name.hpp"
#include "support.hpp"

namespace orvantis::inspector {
namespace {

using namespace test;
using Json = nlohmann::json;
using Ids = std::vector<std::uint64_t>;

class ListToolsTest : public ::testing::Test {
 protected:
  ListToolsTest() {
    // The public URL ends in a slash on purpose: the HAR test joins it with a path that begins
    // with one. No service runs behind the local target, as these tests never send a replay.
    stats->connected("hcm1",
                     {{"tun1", "http", "https://demo.orvantis.vn/", "127.0.0.1:1", "none", 0, false, std::nullopt}});
  }

  // Only the fields the filters look at vary; time, sizes and peer stay fixed. The new id is
  // returned, counting from 1 in a fresh store.
  std::uint64_t add(const char* method, const char* path, std::optional<std::string> host, std::uint16_t status) {
    return inspector.store->record_request(
        {0, "tun1", {}, method, path, std::move(host), status, 9, 10, 20, "1.2.3.4"});
  }

  // The five records the filter cases pick from, ids 1 to 5.
  void add_sample() {
    add("GET", "/api/users", "app.test", 200);
    add("POST", "/api/orders", "shop.test", 201);
    // The capitals in "JS" separate the two text filters: path=app.js must miss this record and
    // q=app.js must find it.
    add("GET", "/static/app.JS", "app.test", 404);
    add("DELETE", "/api/users/7", std::nullopt, 500);
    add("HTTP", "/", std::nullopt, 0);
  }

  // Keeps the order of the items, so comparing the result also checks sorting. The field name is a
  // parameter because the list calls it "id" and the HAR export "_id".
  static Ids ids_of(const Json& items, const char* id_field) {
    Ids out;
    for (const auto& i : items) out.push_back(i[id_field].get<std::uint64_t>());
    return out;
  }

  Ids listed(const std::string& query) {
    return ids_of(Json::parse(client.get("/api/requests" + query).body())["items"], "id");
  }

  // Sends the accepted header by default. Fields passed in replace it, so the refused cases state
  // all they send.
  ClientResponse clear(std::vector<std::pair<std::string, std::string>> fields = {{"X-Orvantis-Inspector", "1"}}) {
    return client.send_with(http::verb::delete_, "/api/requests", fields);
  }

  std::shared_ptr<SessionStats> stats = std::make_shared<SessionStats>();
  // Must stay above the client, which asks it for its port, and below the stats it is given.
  RunningInspector inspector{0, stats};
  HttpClient client{inspector.port()};
};

TEST_F(ListToolsTest, FiltersCombineAndTheHarExportHonoursThem) {
  add_sample();
  // Filters are joined by "and": GET with /static fits record 3, but status=200 then rules it out
  // because that record has 404. Methods and status classes ignore letter case, and percent
  // escapes are decoded before matching. An empty value or an unknown name filters nothing, so a
  // cache-busting parameter does no harm.
  const struct {
    const char* query;
    Ids ids;  // newest first
  } cases[] = {
      {"", {5, 4, 3, 2, 1}},
      {"?method=GET", {3, 1}},
      {"?method=post", {2}},
      {"?status=404", {3}},
      {"?status=4xx", {3}},
      {"?status=2XX", {2, 1}},
      {"?status=5xx", {4}},
      {"?status=0", {5}},
      {"?path=/api", {4, 2, 1}},
      {"?path=%2Fapi%2Fusers", {4, 1}},
      {"?path=app.js", {}},  // paths keep their letter case
      {"?q=app.js", {3}},    // the search does not
      {"?q=shop", {2}},      // host
      {"?q=40", {3}},        // status
      {"?q=delete", {4}},    // method
      {"?q=users+7", {}},
      {"?method=GET&status=2xx", {1}},
      {"?method=GET&path=/static&status=200", {}},
      {"?method=&status=&q=", {5, 4, 3, 2, 1}},
      {"?_=1700000000&other=x", {5, 4, 3, 2, 1}},
  };
  for (const auto& c : cases) {
    const auto list = Json::parse(client.get(std::string("/api/requests") + c.query).body());
    EXPECT_EQ(ids_of(list["items"], "id"), c.ids) << c.query;
    // The total counts the matches, not the store: ?method=GET gives 2 although five records are
    // held.
    EXPECT_EQ(list["total"], c.ids.size()) << c.query;
    const auto har = Json::parse(client.get(std::string("/api/requests.har") + c.query).body());
    // The export runs oldest first, the reverse of the list, so {3, 1} is expected there as {1,
    // 3}.
    const Ids oldest_first(c.ids.rbegin(), c.ids.rend());
    EXPECT_EQ(ids_of(har["log"]["entries"], "_id"), oldest_first) << c.query;
  }
}

TEST_F(ListToolsTest, UnreadableFiltersAreRefusedWithAReason) {
  add_sample();
  // A filter that cannot be read must not pass as "no filter". 6xx is no status class, 99999 does
  // not fit the 16 bits of a status, and %2B404 decodes to "+404", whose sign is refused. The last
  // three hold broken or cut escapes, which are refused in whatever field they appear.
  for (const char* query : {"?status=abc", "?status=4x", "?status=6xx", "?status=99999", "?status=%2B404", "?path=%zz",
                            "?q=%4", "?method=%"}) {
    // The list and the export have to refuse the same queries, so each is tried on both.
    for (const char* path : {"/api/requests", "/api/requests.har"}) {
      const auto response = client.get(std::string(path) + query);
      EXPECT_EQ(response.result(), http::status::bad_request) << path << query;
      EXPECT_FALSE(Json::parse(response.body())["error"].get<std::string>().empty()) << path << query;
    }
  }
  EXPECT_EQ(inspector.store->list().size(), 5u);
}

TEST_F(ListToolsTest, ClearIsAllowedToThePageOnly) {
  add_sample();
  const std::string port = std::to_string(inspector.port());
  const struct {
    std::vector<std::pair<std::string, std::string>> fields;
    http::status status;
  } refused[] = {
      {{}, http::status::forbidden},
      {{{"X-Orvantis-Inspector", "0"}}, http::status::forbidden},
      {{{"X-Orvantis-Inspector", "1"}, {"Origin", "http://evil.example"}}, http::status::forbidden},
      {{{"X-Orvantis-Inspector", "1"}, {"Origin", "null"}}, http::status::forbidden},
      {{{"X-Orvantis-Inspector", "1"}, {"Origin", "http://127.0.0.1:" + port + "0"}}, http::status::forbidden},
      {{{"X-Orvantis-Inspector", "1"}, {"Host", "evil.example:" + port}}, http::status::forbidden},
      {{{"X-Orvantis-Inspector", "1"}, {"Host", "127.0.0.1.evil.example:" + port}}, http::status::forbidden},
  };
  for (const auto& c : refused) EXPECT_EQ(clear(c.fields).result(), c.status);
  EXPECT_EQ(inspector.store->list().size(), 5u) << "a refused clear loses nothing";
  // The refused PUT names the verbs the list does accept. DELETE is among them for the list only;
  // the export and a single record answer 405 to it.
  EXPECT_EQ(client.send(http::verb::put, "/api/requests")[http::field::allow], "GET,HEAD,DELETE");
  EXPECT_EQ(client.send(http::verb::delete_, "/api/requests.har").result(), http::status::method_not_allowed);
  EXPECT_EQ(client.send(http::verb::delete_, "/api/requests/1").result(), http::status::method_not_allowed);

  // With the header and its own origin the page may clear, and the answer tells how many records
  // went.
  const auto response = clear({{"X-Orvantis-Inspector", "1"}, {"Origin", "http://127.0.0.1:" + port}});
  ASSERT_EQ(response.result(), http::status::ok);
  EXPECT_EQ(Json::parse(response.body()), (Json{{"cleared", 5}}));
  EXPECT_EQ(client.get("/api/requests").body(), R"({"items":[],"total":0})");
  // The details go with the list, so a former id is unknown afterwards.
  EXPECT_EQ(client.get("/api/requests/3").result(), http::status::not_found);
  EXPECT_EQ(inspector.store->detail_bytes(), 0u);

  // Ids are never reused, and the counters count since the start.
  EXPECT_EQ(add("GET", "/after", std::nullopt, 200), 6u);
  // The localhost spelling of the page's origin is accepted as well.
  EXPECT_EQ(clear({{"X-Orvantis-Inspector", "1"}, {"Origin", "http://localhost:" + port}}).result(), http::status::ok);
  EXPECT_EQ(listed(""), Ids{});
  // Three answers of class 2xx were recorded in all: 200 and 201 in the sample and the 200 for
  // /after. Both clears have emptied the list by now, yet the counter keeps them.
  EXPECT_NE(client.get("/metrics").body().find("orvantis_http_requests_total{class=\"2xx\"} 3\n"), std::string::npos);
}

// A POST with cookies, a query and a JSON body, answered 500 with a binary
// body and a cookie.
ExchangeDetail hook_exchange() {
  ExchangeDetail d;
  // The query holds an escaped space, an escaped two-byte character and a name without a value,
  // one case each for the decoding into HAR's queryString.
  d.request = RequestDetail{"POST",
                            "/hook?x=1&name=xin%20ch%C3%A0o&flag",
                            "HTTP/1.1",
                            {{"Host", "app.test"},
                             {"Content-Type", "application/json"},
                             {"Cookie", "sid=abc; theme=dark"},
                             {"Content-Length", "7"}},
                            {R"({"a":1})", 7, false},
                            true};
  // The body is binary with a NUL at the end, so its length is given explicitly. It is not valid
  // UTF-8 and has to be exported as base64.
  d.response = ResponseDetail{500,
                              "Internal Server Error",
                              "HTTP/1.1",
                              {{"Content-Type", "image/png"}, {"Set-Cookie", "seen=1; Path=/; HttpOnly"}},
                              {std::string("\x89PNG\xff\x00", 6), 6, false},
                              true};
  return d;
}

// The fields HAR 1.2 requires of an entry, with their types.
void expect_har_entry(const Json& e) {
  // A failed ASSERT leaves just this helper, not the test that called it; it keeps the lookups
  // below from running on something that is not an object.
  ASSERT_TRUE(e.is_object());
  EXPECT_TRUE(e["startedDateTime"].is_string());
  EXPECT_TRUE(e["time"].is_number());
  EXPECT_TRUE(e["cache"].is_object());
  const auto& t = e["timings"];
  for (const char* f : {"send", "wait", "receive"}) EXPECT_TRUE(t[f].is_number()) << f;
  // HAR defines the total as the sum of its phases. The phases that do not apply hold -1 and must
  // stay out of the sum, so only these three are added.
  EXPECT_EQ(e["time"], t["send"].get<int>() + t["wait"].get<int>() + t["receive"].get<int>()) << "time sums timings";
  const auto& q = e["request"];
  for (const char* f : {"method", "url", "httpVersion"}) EXPECT_TRUE(q[f].is_string()) << f;
  for (const char* f : {"cookies", "headers", "queryString"}) EXPECT_TRUE(q[f].is_array()) << f;
  for (const char* f : {"headersSize", "bodySize"}) EXPECT_TRUE(q[f].is_number_integer()) << f;
  // Optional in HAR: an entry without a captured request has no postData, and its shape is checked
  // only when it is there.
  if (q.contains("postData")) {
    EXPECT_TRUE(q["postData"]["mimeType"].is_string());
    EXPECT_TRUE(q["postData"]["params"].is_array());
    EXPECT_TRUE(q["postData"]["text"].is_string());
  }
  const auto& s = e["response"];
  EXPECT_TRUE(s["status"].is_number_integer());
  for (const char* f : {"statusText", "httpVersion", "redirectURL"}) EXPECT_TRUE(s[f].is_string()) << f;
  for (const char* f : {"cookies", "headers"}) EXPECT_TRUE(s[f].is_array()) << f;
  for (const char* f : {"headersSize", "bodySize"}) EXPECT_TRUE(s[f].is_number_integer()) << f;
  EXPECT_TRUE(s["content"]["size"].is_number_integer());
  EXPECT_TRUE(s["content"]["mimeType"].is_string());
}

TEST_F(ListToolsTest, HarCarriesEachRecordFieldByField) {
  const auto hook = inspector.store->record_request(
      {0, "tun1", {}, "POST", "/hook?x=1&name=xin%20ch%C3%A0o&flag", "app.test", 500, 30, 150, 60, "203.0.113.5"});
  inspector.store->attach_detail(hook, hook_exchange());
  // The opposite extreme of the first record: no detail attached and a tunnel that the session
  // does not know.
  const auto bare = inspector.store->record_request({0, "tun9", {}, "HTTP", "/", "other.test", 0, 4, 9, 0, "1.1.1.1"});

  const auto response = client.get("/api/requests.har");
  ASSERT_EQ(response.result(), http::status::ok);
  EXPECT_EQ(response[http::field::content_type], "application/json");
  EXPECT_EQ(response[http::field::content_disposition], "attachment; filename=\"orvantis.har\"");
  const auto har = Json::parse(response.body());
  const auto& log = har["log"];
  EXPECT_EQ(log["version"], "1.2");
  EXPECT_EQ(log["creator"], (Json{{"name", "orvantis"}, {"version", deployment::kVersion}}));
  ASSERT_EQ(log["entries"].size(), 2u);
  for (const auto& e : log["entries"]) expect_har_entry(e);

  const auto& e = log["entries"][0];
  // Read back from the store, because the start time is not a value the test can write down in
  // advance.
  const auto record = *inspector.store->find(hook);
  EXPECT_EQ(e["_id"], hook);
  EXPECT_EQ(e["startedDateTime"], record.record.timestamp);
  EXPECT_EQ(e["time"], 30);
  // The whole 30 ms are put down as waiting, with 0 for sending and receiving, so the sum still
  // holds. In HAR, -1 marks a phase that does not apply.
  EXPECT_EQ(
      e["timings"],
      (Json{{"blocked", -1}, {"dns", -1}, {"connect", -1}, {"send", 0}, {"wait", 30}, {"receive", 0}, {"ssl", -1}}));
  const auto& q = e["request"];
  EXPECT_EQ(q["method"], "POST");
  // The public URL ends in a slash and the recorded path begins with one, and only one may remain.
  // The query stays escaped here, exactly as it was received.
  EXPECT_EQ(q["url"], "https://demo.orvantis.vn/hook?x=1&name=xin%20ch%C3%A0o&flag") << "the public URL, one slash";
  EXPECT_EQ(q["httpVersion"], "HTTP/1.1");
  EXPECT_EQ(q["cookies"], Json::parse(R"([{"name":"sid","value":"abc"},{"name":"theme","value":"dark"}])"));
  EXPECT_EQ(q["headers"][2], (Json{{"name", "Cookie"}, {"value", "sid=abc; theme=dark"}}));
  // Here the same query is decoded: %20 becomes a space and %C3%A0 becomes "à", while "flag" is
  // kept with an empty value.
  EXPECT_EQ(q["queryString"],
            Json::parse(R"([{"name":"x","value":"1"},{"name":"name","value":"xin chào"},{"name":"flag","value":""}])"));
  // The fields beginning with an underscore are additions of the inspector; HAR reserves that
  // prefix for custom fields, so other readers can ignore them.
  EXPECT_EQ(q["postData"], Json::parse(R"({"mimeType":"application/json","params":[],"text":"{\"a\":1}",)"
                                       R"("_truncated":false,"_dropped":false})"));
  // HAR's value for "not known"; the body size, in contrast, is known and given.
  EXPECT_EQ(q["headersSize"], -1);
  EXPECT_EQ(q["bodySize"], 7);
  const auto& s = e["response"];
  EXPECT_EQ(s["status"], 500);
  EXPECT_EQ(s["statusText"], "Internal Server Error");
  // Only the name and the value are taken from Set-Cookie; Path and HttpOnly are attributes and
  // must not show up as further cookies.
  EXPECT_EQ(s["cookies"], Json::parse(R"([{"name":"seen","value":"1"}])"));
  // The six bytes encode in two groups: 89 50 4e gives "iVBO" and 47 ff 00 gives "R/8A". The size
  // stays that of the raw body, 6, not the 8 characters of the text.
  EXPECT_EQ(s["content"], Json::parse(R"({"size":6,"mimeType":"image/png","text":"iVBOR/8A","encoding":"base64",)"
                                      R"("_truncated":false,"_dropped":false})"));
  EXPECT_EQ(s["redirectURL"], "");
  EXPECT_EQ(s["bodySize"], 6);

  // A record with nothing captured still has its entry, from the list's fields.
  const auto& b = log["entries"][1];
  EXPECT_EQ(b["_id"], bare);
  // Without a tunnel to ask, the address is put together from plain http, the recorded host and
  // the path.
  EXPECT_EQ(b["request"]["url"], "http://other.test/") << "no public URL for a tunnel gone";
  EXPECT_EQ(b["request"]["headers"], Json::array());
  EXPECT_FALSE(b["request"].contains("postData"));
  EXPECT_EQ(b["response"]["status"], 0);
  // Size and type are required by HAR, so they are present even here, while the text and the two
  // marks are left out.
  EXPECT_EQ(b["response"]["content"], (Json{{"size", 0}, {"mimeType", ""}}));
}

TEST_F(ListToolsTest, HarMarksBodiesTheInspectorDidNotKeepWhole) {
  auto cut = hook_exchange();
  // One body of each kind: the request keeps its first kBodyKeep bytes out of 100 more, and the
  // response has lost all its bytes but still knows it had 5000.
  cut.request->body = {std::string(kBodyKeep, 'u'), kBodyKeep + 100, false};
  cut.response->body = {std::string(), 5000, true};
  cut.response->headers.push_back({"Location", "/next"});
  // Marks the capture itself as cut off, which has to surface as a comment on the entry as a
  // whole.
  cut.limited = true;
  const auto id = add("POST", "/hook", "app.test", 302);
  inspector.store->attach_detail(id, cut);
  // Stores the second record with a link to the first. Its id is higher, so it becomes entry 1 of
  // the export.
  inspector.store->record_replay(id, {0, "tun1", {}, "POST", "/hook", "app.test", 200, 5, 1, 1, "127.0.0.1"},
                                 hook_exchange());

  const auto entries = Json::parse(client.get("/api/requests.har").body())["log"]["entries"];
  ASSERT_EQ(entries.size(), 2u);
  const auto& post = entries[0]["request"]["postData"];
  EXPECT_EQ(post["text"].get<std::string>().size(), kBodyKeep);
  EXPECT_EQ(post["_truncated"], true);
  // The numbers are kBodyKeep and kBodyKeep + 100 written out, so this text has to change together
  // with that limit.
  EXPECT_EQ(post["comment"], "Chỉ giữ 65536 byte đầu trong 65636 byte");
  EXPECT_EQ(entries[0]["request"]["bodySize"], kBodyKeep + 100);
  const auto& content = entries[0]["response"]["content"];
  // A dropped body has no text at all, not an empty one, so a reader cannot take it for a body
  // that really was empty.
  EXPECT_FALSE(content.contains("text"));
  EXPECT_EQ(content["size"], 5000);
  EXPECT_EQ(content["_dropped"], true);
  EXPECT_EQ(content["comment"], "Nội dung đã được bỏ để giữ giới hạn bộ nhớ");
  // Taken from the Location header added above.
  EXPECT_EQ(entries[0]["response"]["redirectURL"], "/next");
  EXPECT_TRUE(entries[0]["comment"].is_string()) << "the capture gave up";
  // Only the replay carries the link; the original has no such key, not even as null.
  EXPECT_EQ(entries[1]["_replay_of"], id);
  EXPECT_FALSE(entries[0].contains("_replay_of"));
}

TEST(ProcessMetrics, BuildInfoAlwaysAndEachProcessFigureWhenKnown) {
  const std::string build = std::string("# TYPE orvantis_build_info gauge\norvantis_build_info{version=\"") +
                            deployment::kVersion + "\",os=\"" + platform::kOsName + "\"} 1\n";
  // An empty set of figures stands for a platform that could tell nothing. The build line must
  // still appear, and the unknown figures must not be passed off as zeros.
  const std::string none = process_metrics_text({});
  EXPECT_NE(none.find(build), std::string::npos) << none;
  EXPECT_EQ(none.find("process_"), std::string::npos) << "no figure, no family";

  // The large values have to be printed in full. Default stream formatting keeps six digits and
  // would turn the start time into 1.76723e+09, losing the seconds.
  const std::string all = process_metrics_text({123456789, 17, 2.5, 1767225600.25});
  for (const char* line : {"# TYPE process_resident_memory_bytes gauge\nprocess_resident_memory_bytes 123456789\n",
                           "# TYPE process_open_fds gauge\nprocess_open_fds 17\n",
                           "# TYPE process_cpu_seconds_total counter\nprocess_cpu_seconds_total 2.5\n",
                           "# TYPE process_start_time_seconds gauge\nprocess_start_time_seconds 1767225600.25\n"})
    EXPECT_NE(all.find(line), std::string::npos) << line << "\n" << all;
}

// The streams the client ended for making no progress show once any has been,
// by reason; an honest client's figures carry no family of zeros.
TEST(ReclaimMetrics, ShownOnceALimitHasActed) {
  const InspectorStore store;
  SessionView view;
  // All counters of a fresh view are zero, so the whole family is absent, type line included.
  EXPECT_EQ(metrics_text(&view, store).find("orvantis_streams_reclaimed_total"), std::string::npos);
  // The array is indexed by reason, in the order of the lines below. As soon as one counter is
  // above zero every reason is printed, so "stalled" shows its 0.
  view.streams_reclaimed = {3, 0, 12};
  const std::string text = metrics_text(&view, store);
  for (const char* line : {"# TYPE orvantis_streams_reclaimed_total counter\n",
                           "orvantis_streams_reclaimed_total{reason=\"head_timeout\"} 3\n",
                           "orvantis_streams_reclaimed_total{reason=\"stalled\"} 0\n",
                           "orvantis_streams_reclaimed_total{reason=\"slot_pressure\"} 12\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line << text;
  SessionStats stats;
  // Checks the counting side: two calls with the same reason raise the middle slot to 2 and leave
  // its neighbours alone, which ties the enum's order to the array's.
  stats.stream_reclaimed(Reclaim::Stalled);
  stats.stream_reclaimed(Reclaim::Stalled);
  EXPECT_EQ(stats.view().streams_reclaimed, (std::array<std::uint64_t, kReclaimReasons>{0, 2, 0}));
}

TEST_F(ListToolsTest, MetricsEndWithTheBuildAndTheProcess) {
  // Goes through the running server, so the figures are those of the test process. They differ
  // from run to run, which is why only the names are checked; the line break before and the space
  // after each name match a sample line, not its type line.
  const auto body = client.get("/metrics").body();
  EXPECT_NE(body.find("\norvantis_build_info{version=\""), std::string::npos);
  for (const char* name :
       {"process_resident_memory_bytes", "process_open_fds", "process_cpu_seconds_total", "process_start_time_seconds"})
    EXPECT_NE(body.find(std::string("\n") + name + " "), std::string::npos) << name;
}

}  // namespace
}  // namespace orvantis::inspector
