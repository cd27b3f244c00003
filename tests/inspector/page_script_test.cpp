// Runs the page's own script, as served, under Node with a stand-in DOM:
// what the browser would put into the table for each reply of the poll.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "support.hpp"

namespace orvantis::inspector {
namespace {

using namespace test;

// The colspan of 8 matches the eight cells that row() builds.
constexpr const char* kEmptyRow = R"(<tr><td class="empty" colspan="8">Chưa có yêu cầu HTTP nào...</td></tr>)";

// The page's script, driven by a fake fetch; prints one JSON line with the
// timer period and the table body after each case.
constexpr const char* kPrelude = R"js(
const rows = { innerHTML: 'UNCHANGED' };
const box = { value: '' };
globalThis.document = { getElementById: (id) => (id === 'rows' ? rows : id === 'filter' ? box : null) };
const fetched = [];
let timer = null;
globalThis.setInterval = (fn, ms) => { timer = { fn, ms }; };
let reply = () => Promise.reject(new Error('not yet'));
globalThis.fetch = async (url) => { fetched.push(url); return reply(); };
const ok = (data) => ({ ok: true, json: async () => data });
const item = (over) => Object.assign({ id: 1, tunnel_id: 't', timestamp: 'T', method: 'GET', path: '/',
  host: null, status: 200, duration_ms: 5, req_bytes: 10, resp_bytes: 20, peer_ip: '1.2.3.4' }, over);
)js";

std::string row(int id, const std::string& method, const std::string& path, const std::string& cls,
                const std::string& status, const std::string& peer = "1.2.3.4", const std::string& time = "T") {
  return "<tr><td>" + std::to_string(id) + "</td><td class=\"method\">" + method + "</td><td class=\"path\" title=\"" +
         path + "\">" + path + "</td><td class=\"" + cls + "\">" + status +
         "</td><td>5 ms</td><td>10 B / 20 B</td><td>" + peer + "</td><td>" + time + "</td></tr>";
}

std::string script_of(const std::string& page) {
  // The 8 is the length of "<script>", so the result starts just behind the tag.
  const auto begin = page.find("<script>") + 8;
  return page.substr(begin, page.find("</script>") - begin);
}

std::string run_node(const std::string& program) {
  // The process id in the name keeps test processes that run at the same time from overwriting
  // each other's program.
  const auto path = std::filesystem::temp_directory_path() / ("orvantis-page-" + std::to_string(::getpid()) + ".js");
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before node opens it.
  std::ofstream(path) << program;
  std::string out;
  // Standard error is merged into the output, so a script that crashes shows its message in the
  // failed check instead of losing it.
  if (FILE* pipe = ::popen(("node " + path.string() + " 2>&1").c_str(), "r")) {
    char chunk[4096];
    while (std::size_t n = std::fread(chunk, 1, sizeof chunk, pipe)) out.append(chunk, n);
    ::pclose(pipe);
  }
  // Only after pclose, which waits for node to exit, is the file no longer needed.
  std::filesystem::remove(path);
  return out;
}

std::string served_script() {
  RunningInspector inspector;
  HttpClient client(inspector.port());
  return script_of(client.get("/").body());
}

TEST(InspectorPageScript, RendersEachPollReply) {
  if (std::system("node --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
  const std::string script = served_script();

  const struct {
    const char* name;
    const char* reply;  // JS expression: what fetch resolves to
    std::string table;
  } cases[] = {
      {"escaped", R"(ok({ items: [item({ method: '<b>', path: `/a?x=<script>&y="1"&z='2'`,
                     peer_ip: '<i>', timestamp: "'t'" })] }))",
       row(1, "&lt;b&gt;", "/a?x=&lt;script&gt;&amp;y=&quot;1&quot;&amp;z=&#39;2&#39;", "s2", "200", "&lt;i&gt;",
           "&#39;t&#39;")},
      {"newest first as given", "ok({ items: [item({ id: 9 }), item({ id: 8 })] })",
       row(9, "GET", "/", "s2", "200") + row(8, "GET", "/", "s2", "200")},
      {"status colours", R"(ok({ items: [0, 299, 300, 399, 400, 499, 500, 503].map((s) => item({ status: s })) }))",
       row(1, "GET", "/", "s2", "-") + row(1, "GET", "/", "s2", "299") + row(1, "GET", "/", "s3", "300") +
           row(1, "GET", "/", "s3", "399") + row(1, "GET", "/", "s4", "400") + row(1, "GET", "/", "s4", "499") +
           row(1, "GET", "/", "s5", "500") + row(1, "GET", "/", "s5", "503")},
      {"empty items", "ok({ items: [], total: 0 })", kEmptyRow},
      {"missing items", "ok({ total: 0 })", kEmptyRow},
      {"error status", "({ ok: false, json: async () => ({ items: [] }) })", "UNCHANGED"},
      {"network failure", "Promise.reject(new TypeError('Failed to fetch'))", "UNCHANGED"},
      {"not JSON", "({ ok: true, json: async () => { throw new SyntaxError('x'); } })", "UNCHANGED"},
  };

  std::string program = std::string(kPrelude) + script + "\n(async () => {\n";
  program += "  await new Promise((r) => setImmediate(r));\n";
  program += "  console.log(JSON.stringify({ period: timer && timer.ms, first: fetched[0] }));\n";
  for (const auto& c : cases) {
    program += "  rows.innerHTML = 'UNCHANGED'; reply = () => " + std::string(c.reply) + ";\n";
    program += "  await timer.fn(); console.log(JSON.stringify(rows.innerHTML));\n";
  }
  program += "})().catch((e) => console.log('FAILED ' + e));\n";

  std::istringstream lines(run_node(program));
  std::string line;
  ASSERT_TRUE(std::getline(lines, line));
  EXPECT_EQ(line, R"({"period":2000,"first":"/api/requests"})") << "loads once at open, then every 2 s";
  for (const auto& c : cases) {
    ASSERT_TRUE(std::getline(lines, line)) << c.name;
    const auto shown = nlohmann::json::parse(line, nullptr, false);
    ASSERT_TRUE(shown.is_string()) << c.name << ": " << line;
    EXPECT_EQ(shown.get<std::string>(), c.table) << c.name;
  }
}

// What is typed in the search box becomes the poll's filters; a reply to an
// older poll is dropped, and a filter that matches nothing says so.
TEST(InspectorPageScript, SearchBoxTextBecomesTheFilters) {
  if (std::system("node --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
  const struct {
    const char* typed;
    const char* url;
  } cases[] = {
      {"", "/api/requests"},
      {"   ", "/api/requests"},
      {"users", "/api/requests?q=users"},
      {"method:POST", "/api/requests?method=POST"},
      {"Status:4xx  path:/api/a&b  xin chào", "/api/requests?status=4xx&path=%2Fapi%2Fa%26b&q=xin+ch%C3%A0o"},
      {"status: 500", "/api/requests?q=status%3A+500"},
  };
  std::string program = std::string(kPrelude) + served_script() + "\n(async () => {\n";
  program += "  await new Promise((r) => setImmediate(r));\n";
  for (const auto& c : cases) {
    program += "  box.value = " + nlohmann::json(c.typed).dump() + "; reply = () => ok({ items: [] });\n";
    program += "  await timer.fn(); console.log(JSON.stringify([fetched[fetched.length - 1], rows.innerHTML]));\n";
  }
  // Two polls in flight: the first answers last and is dropped.
  program += R"js(
  let release;
  box.value = 'old';
  reply = () => new Promise((r) => { release = () => r(ok({ items: [item({ id: 1 })] })); });
  const older = timer.fn();
  box.value = 'new';
  reply = () => ok({ items: [item({ id: 2 })] });
  await timer.fn();
  release();
  await older;
  console.log(JSON.stringify(rows.innerHTML));
  reply = () => ({ ok: false, status: 400, json: async () => ({ error: 'bad' }) });
  await timer.fn();
  console.log(JSON.stringify(rows.innerHTML));
})().catch((e) => console.log('FAILED ' + e));
)js";

  std::istringstream lines(run_node(program));
  std::string line;
  const std::string no_match = R"(<tr><td class="empty" colspan="8">Không có yêu cầu nào khớp bộ lọc.</td></tr>)";
  for (const auto& c : cases) {
    ASSERT_TRUE(std::getline(lines, line)) << c.typed;
    const auto shown = nlohmann::json::parse(line, nullptr, false);
    ASSERT_TRUE(shown.is_array()) << c.typed << ": " << line;
    EXPECT_EQ(shown[0], c.url) << c.typed;
    EXPECT_EQ(shown[1], std::string(c.url) == "/api/requests" ? kEmptyRow : no_match) << c.typed;
  }
  const std::string newest = row(2, "GET", "/", "s2", "200");
  ASSERT_TRUE(std::getline(lines, line));
  EXPECT_EQ(nlohmann::json::parse(line, nullptr, false), newest) << "the older reply is dropped";
  ASSERT_TRUE(std::getline(lines, line));
  EXPECT_EQ(nlohmann::json::parse(line, nullptr, false), newest) << "a refused filter keeps the rows";
}

}  // namespace
}  // namespace orvantis::inspector
