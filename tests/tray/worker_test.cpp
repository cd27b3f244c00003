// The tray worker against the scripted Control Plane, running small shell
// scripts as newt: what it publishes, when it restarts newt, and how it ends.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "../support/eventually.hpp"
#include "control_plane.hpp"
#include "process.hpp"
#include "support.hpp"
#include "temp_dir.hpp"
#include "tray/worker.hpp"

namespace orvantis::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using pangolin::NewtStatus;
using tray::TrayCommand;
using tray::TrayState;
using namespace std::chrono_literals;

// Routes are keyed by method and path together, while requests_to is asked with the path alone.
const std::string kGrantPath = "GET /api/v1/pangolin/grant";

json ok(json data) { return reply(200, {{"ok", true}, {"data", std::move(data)}}); }

// Each URL also serves as the tunnel's id and name, so different URLs make different tunnels.
// Tests vary the id and secret to force a restart, and the URLs to change the tunnel list alone.
json grant(const std::string& newt_id, const std::string& secret,
           std::vector<std::string> urls = {"https://a.p.test"}) {
  json tunnels = json::array();
  for (const auto& u : urls)
    tunnels.push_back({{"id", u},
                       {"name", u},
                       {"public_url", u},
                       {"local_target", "127.0.0.1:3000"},
                       {"status", "active"},
                       {"auth_mode", "none"}});
  return ok({{"endpoint", "https://pangolin.test"},
             {"wildcard_domain", "*.p.test"},
             {"site_id", "s1"},
             {"pangolin_site_id", 7},
             {"nice_id", "brave-otter"},
             {"newt_id", newt_id},
             {"newt_secret", secret},
             {"tunnels", tunnels}});
}

// The path is taken by value so that the coroutine frame owns it; a reference could dangle once
// the coroutine is suspended.
boost::asio::awaitable<Result<fs::path>> ready(fs::path p) { co_return p; }

// Each start of the scripted newt appends its NEWT_ID to "starts" and leaves
// its process id in "pid".
struct Newt {
  TempDir dir;
  fs::path script;

  // The prelude appends to "starts" but overwrites "pid", so after a restart the list holds both
  // runs and the pid is that of the latest. Both are written before the body runs, the start
  // first.
  explicit Newt(const std::string& body) {
    script = dir.write("newt.sh", "#!/bin/sh\necho \"$NEWT_ID\" >> '" + (dir / "starts").string() + "'\necho $$ > '" +
                                      (dir / "pid").string() + "'\n" + body);
    fs::permissions(script, fs::perms::owner_all, fs::perm_options::add);
  }
  std::string pid() const { return TempDir::read(dir / "pid"); }
  // Tests poll this before the script has run and count on an empty list while the file does not
  // exist yet.
  std::vector<std::string> starts() const {
    std::vector<std::string> lines;
    std::istringstream in(TempDir::read(dir / "starts"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // The default of 100 ms lets a test see several refreshes quickly. Tests that need a single
  // grant pass 1h, so no periodic refresh falls within their run.
  tray::WorkerOptions options(std::chrono::milliseconds refresh = 100ms) const {
    tray::WorkerOptions o;
    o.refresh_period = refresh;
    // The lambda keeps its own copy of the path, but the script file itself lives in dir, so the
    // Newt must outlive the worker.
    o.prepare_newt = [p = script] { return ready(p); };
    return o;
  }
};

// exec replaces the shell with sleep, so the recorded pid is the process that receives the
// termination signal and no child is left behind.
const std::string kRunsQuietly = "exec sleep 1000\n";
// The shell ignores TERM, and the sleeps it starts inherit that, so the loop goes on until the
// process is killed.
const std::string kIgnoresTermination = "trap '' TERM\nwhile :; do sleep 0.1; done\n";

// Collects snapshots until one satisfies `pred` (or 15 s pass).
struct Snapshots {
  // Kept across calls to until, so seen[0] is the first snapshot of the test and, after a
  // successful wait, seen.back() is the one that matched.
  std::vector<TrayState> seen;

  bool until(tray::TrayWorkerHandle& w, const std::function<bool(const TrayState&)>& pred) {
    return eventually([&] {
      // Each poll drains the queue but stops at the first match. Later snapshots stay queued for
      // the next call, which lets a test wait for two states in order without losing the second.
      while (auto s = w.try_take()) {
        seen.push_back(*s);
        if (pred(*s)) return true;
      }
      return false;
    });
  }
};

config::ControlAuth auth_for(const ControlPlane& cp) { return {cp.url(), "tok"}; }

TEST(TrayWorker, StartsNewtWithTheFirstGrantAndPublishesStarting) {
  ControlPlane cp({{kGrantPath, grant("id-1", "sec-1")}});
  Newt newt(kRunsQuietly);
  auto started = tray::start_tray_worker(auth_for(cp), newt.options(1h));
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_EQ(started->grant.newt_id, "id-1");
  Snapshots s;
  // The predicate accepts any snapshot, so the checks on seen[0] apply to the very first one
  // published.
  ASSERT_TRUE(s.until(started->handle, [](const TrayState&) { return true; }));
  EXPECT_EQ(s.seen[0].status, NewtStatus::starting());
  EXPECT_FALSE(s.seen[0].paused);
  ASSERT_EQ(s.seen[0].tunnels.size(), 1u);
  EXPECT_EQ(s.seen[0].tunnels[0].public_url, "https://a.p.test");
  // A published "starting" does not prove that the script has got as far as writing its line, so
  // the file is polled.
  ASSERT_TRUE(eventually([&] { return newt.starts().size() == 1; }));
  EXPECT_EQ(newt.starts()[0], "id-1");
  // The command goes first because join waits for the worker to end.
  started->handle.send(TrayCommand::Shutdown);
  started->handle.join();
}

// Both failures come back from start_tray_worker itself, so the caller gets no handle to a worker
// that could not begin.
TEST(TrayWorker, InitialisationErrorsAreReturnedUnchanged) {
  ControlPlane cp({{kGrantPath, reply(401, {{"ok", false}, {"error", {{"code", "UNAUTHORIZED"}, {"message", "x"}}}})}});
  Newt newt(kRunsQuietly);
  auto started = tray::start_tray_worker(auth_for(cp), newt.options());
  ASSERT_FALSE(started);
  EXPECT_NE(started.error().message().find("UNAUTHORIZED"), std::string::npos) << started.error().message();
  EXPECT_TRUE(newt.starts().empty());

  // The same server is used again. Its request count must stay at the one made by the 401 attempt,
  // which shows that newt is prepared before the grant is requested.
  auto options = newt.options();
  options.prepare_newt = []() -> boost::asio::awaitable<Result<fs::path>> { co_return Error("không ghi được newt"); };
  auto unprepared = tray::start_tray_worker(auth_for(cp), options);
  ASSERT_FALSE(unprepared);
  EXPECT_EQ(unprepared.error().message(), "không ghi được newt");
  EXPECT_TRUE(cp.requests_to("/api/v1/pangolin/grant").size() == 1u);  // the grant is not asked for
}

TEST(TrayWorker, ATunnelListChangeIsPublishedWithoutRestartingNewt) {
  // Replies are served in order and the test counts on the last one being repeated. The second
  // equals the first, so an unchanged grant is covered before the list grows to two tunnels.
  ControlPlane cp({{kGrantPath, json::array({grant("id-1", "sec-1"), grant("id-1", "sec-1"),
                                             grant("id-1", "sec-1", {"https://a.p.test", "https://b.p.test"})})}});
  Newt newt(kRunsQuietly);
  auto started = tray::start_tray_worker(auth_for(cp), newt.options());
  ASSERT_TRUE(started);
  Snapshots s;
  ASSERT_TRUE(s.until(started->handle, [](const TrayState& st) { return st.tunnels.size() == 2; }));
  EXPECT_NE(s.seen.back().status, NewtStatus::stopped());
  // The second tunnel arrives with request three. Waiting for five gives a mistaken restart time
  // to show up in starts.
  ASSERT_TRUE(eventually([&] { return cp.requests_to("/api/v1/pangolin/grant").size() >= 5; }));
  EXPECT_EQ(newt.starts(), std::vector<std::string>{"id-1"});
}

TEST(TrayWorker, NewCredentialsRestartNewt) {
  // The first grant starts newt as id-1; the next refresh brings id-2, and every later one repeats
  // it.
  ControlPlane cp({{kGrantPath, json::array({grant("id-1", "sec-1"), grant("id-2", "sec-2")})}});
  Newt newt(kRunsQuietly);
  auto started = tray::start_tray_worker(auth_for(cp), newt.options());
  ASSERT_TRUE(started);
  ASSERT_TRUE(eventually([&] { return newt.starts().size() == 2; }));
  EXPECT_EQ(newt.starts(), (std::vector<std::string>{"id-1", "id-2"}));
  // Checking at once would miss a worker that restarts on each refresh, so several repeats of the
  // id-2 grant are let through first.
  ASSERT_TRUE(eventually([&] { return cp.requests_to("/api/v1/pangolin/grant").size() >= 5; }));
  EXPECT_EQ(newt.starts().size(), 2u);  // the same grant again changes nothing
}

TEST(TrayWorker, NewSecretWhilePausedWaitsForResume) {
  ControlPlane cp({{kGrantPath, grant("id-1", "sec-1")}});
  Newt newt(kRunsQuietly);
  auto started = tray::start_tray_worker(auth_for(cp), newt.options());
  ASSERT_TRUE(started);
  auto& w = started->handle;
  // Paused only once newt has really started: a pause sent at once can stop it
  // before it has recorded its start.
  ASSERT_TRUE(eventually([&] { return newt.starts().size() == 1; }));
  w.send(TrayCommand::TogglePause);
  Snapshots s;
  ASSERT_TRUE(s.until(w, [](const TrayState& st) { return st.paused; }));
  EXPECT_EQ(s.seen.back().status, NewtStatus::stopped());

  // New credentials arrive only once the pause has been handled.
  cp.set_routes({{kGrantPath, grant("id-2", "sec-2")}});
  // The count is read after the routes change, so the wait covers fresh refreshes only: if 6 were
  // seen so far, it lasts until 9. By then the worker has been offered the new credentials and
  // must still not have started newt.
  const auto fetched = cp.requests_to("/api/v1/pangolin/grant").size();
  ASSERT_TRUE(eventually([&] { return cp.requests_to("/api/v1/pangolin/grant").size() >= fetched + 3; }));
  EXPECT_EQ(newt.starts(), std::vector<std::string>{"id-1"});

  // Resuming has to use the grant fetched during the pause. A worker that kept the credentials it
  // was paused with would record id-1 a second time.
  w.send(TrayCommand::TogglePause);
  ASSERT_TRUE(s.until(w, [](const TrayState& st) { return !st.paused; }));
  EXPECT_EQ(s.seen.back().status, NewtStatus::starting());
  ASSERT_TRUE(eventually([&] { return newt.starts().size() == 2; }));
  EXPECT_EQ(newt.starts().back(), "id-2");
}

TEST(TrayWorker, AFailedRefreshKeepsNewtRunning) {
  // One good grant is followed by 502 replies, so the four requests awaited below include three
  // failed refreshes.
  ControlPlane cp({{kGrantPath, json::array({grant("id-1", "sec-1"), raw_reply(502, "bad gateway")})}});
  Newt newt(kRunsQuietly);
  auto started = tray::start_tray_worker(auth_for(cp), newt.options());
  ASSERT_TRUE(started);
  ASSERT_TRUE(eventually([&] { return cp.requests_to("/api/v1/pangolin/grant").size() >= 4; }));
  EXPECT_EQ(newt.starts(), std::vector<std::string>{"id-1"});
  while (auto st = started->handle.try_take()) EXPECT_NE(st->status, NewtStatus::stopped());
}

TEST(TrayWorker, TwoQuickPausesLeaveItRunning) {
  ControlPlane cp({{kGrantPath, grant("id-1", "sec-1")}});
  Newt newt(kRunsQuietly);
  auto started = tray::start_tray_worker(auth_for(cp), newt.options(1h));
  ASSERT_TRUE(started);
  auto& w = started->handle;
  ASSERT_TRUE(eventually([&] { return newt.starts().size() == 1; }));
  // Both commands are sent without waiting in between. They must be handled one by one: merging
  // them into "no change" would publish no paused snapshot and start newt only once.
  w.send(TrayCommand::TogglePause);
  w.send(TrayCommand::TogglePause);
  Snapshots s;
  // Waiting for the pause first matters, since the initial snapshot is unpaused too and would
  // satisfy the second wait by itself.
  ASSERT_TRUE(s.until(w, [](const TrayState& st) { return st.paused; }));
  ASSERT_TRUE(s.until(w, [](const TrayState& st) { return !st.paused; }));
  EXPECT_EQ(s.seen.back().status, NewtStatus::starting());
  ASSERT_TRUE(eventually([&] { return newt.starts().size() == 2; }));
}

TEST(TrayWorker, QuittingEndsEvenWhenNewtIgnoresTermination) {
  ControlPlane cp({{kGrantPath, grant("id-1", "sec-1")}});
  Newt newt(kIgnoresTermination);
  auto options = newt.options(1h);
  options.stop_deadline = 300ms;  // then newt is killed
  auto started = tray::start_tray_worker(auth_for(cp), options);
  ASSERT_TRUE(started);
  ASSERT_TRUE(eventually([&] { return newt.starts().size() == 1; }));
  // The script records its start before its pid, and the shell creates the pid file before filling
  // it, so a recorded start does not mean the pid can be read yet.
  ASSERT_TRUE(eventually([&] { return newt.pid().size() > 1; }));
  const std::string pid = newt.pid();
  started->handle.send(TrayCommand::Shutdown);
  started->handle.join();
  // A worker that waited for newt to obey would never end; this one killed it.
  EXPECT_TRUE(process_gone(pid));
}

TEST(TrayWorker, DroppingTheHandleEndsTheWorker) {
  ControlPlane cp({{kGrantPath, grant("id-1", "sec-1")}});
  Newt newt(kRunsQuietly);
  {
    // No Shutdown is sent here: leaving the scope is the only signal the worker gets.
    auto started = tray::start_tray_worker(auth_for(cp), newt.options(1h));
    ASSERT_TRUE(started);
    ASSERT_TRUE(eventually([&] { return newt.starts().size() == 1; }));
  }  // the command queue closes; the destructor waits for the thread
  // Getting this far is the check, because a worker that did not end would leave the destructor
  // waiting.
  SUCCEED();
}

}  // namespace
}  // namespace orvantis::testing
