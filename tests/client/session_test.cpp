#include <gtest/gtest.h>

#include <csignal>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "../control/support.hpp"
#include "client/session.hpp"
#include "e2e.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/manual_clock.hpp"

namespace orvantis::testing {
namespace {

using std::chrono::milliseconds;

// Fake time: it moves only when an attempt "lasts" or a wait is taken.
struct FakeTime {
  platform::Clock::TimePoint now{};
  std::size_t calls = 0;
  std::vector<milliseconds> lasted;  // how long each attempt seems to last
  std::vector<long> waits;           // in milliseconds
  std::size_t stop_after = 0;
  Signal shutdown;
};

boost::asio::awaitable<void> record_wait(FakeTime& t, milliseconds d) {
  t.waits.push_back(static_cast<long>(d.count()));
  t.now += d;
  if (t.waits.size() == t.stop_after) t.shutdown.raise();
  co_return;
}

platform::Clock fake_clock(FakeTime& t) {
  return {[&t] {
            // run_session reads the clock at the start and at the end of each attempt.
            const std::size_t call = t.calls++;
            if (call % 2 == 1) t.now += t.lasted.at(call / 2);
            return t.now;
          },
          [&t](milliseconds d) { return record_wait(t, d); }};
}

// One TCP tunnel through the dev Edge, which the client trusts without a check.
client::SessionOptions one_tcp_tunnel(const TestEdge& edge) {
  client::SessionOptions options;
  options.edge.edge_addr = edge.addr();
  options.token = "dev-token";
  options.edge.insecure_dev_tls = true;
  proto::TunnelRequest tcp;
  tcp.protocol = proto::TunnelProtocol::Tcp;
  tcp.local_target = "127.0.0.1:22";
  options.requests = {tcp};
  return options;
}

// A dev Edge that refuses every hello for now: the waits between attempts
// double from 2 s to 60 s, and start over after a session of more than 10 s.
// A fake clock times them, so nothing here really waits.
TEST(RunSession, WaitsDoubleToTheCeilingAndStartOverAfterALongSession) {
  TestEdge edge({"--reject", "QuotaExceeded"});
  ASSERT_NE(edge.port, 0);
  client::SessionOptions options = one_tcp_tunnel(edge);

  FakeTime time;
  time.lasted = std::vector<milliseconds>(12, milliseconds(0));
  time.lasted[4] = milliseconds(10'000);  // exactly 10 s is not more than 10 s
  time.lasted[5] = milliseconds(10'001);
  time.stop_after = 12;
  time.shutdown = options.shutdown;
  auto status = run_sync(client::run_session(std::move(options), fake_clock(time)));
  EXPECT_TRUE(status.ok()) << status.error().message();
  EXPECT_EQ(time.waits,
            (std::vector<long>{2000, 4000, 8000, 16000, 32000, 2000, 4000, 8000, 16000, 32000, 60000, 60000}));
}

// The session loop sends a heartbeat once per period the Edge asks for (at
// least 5 s), timed by the process clock: a manual one here, so nothing waits.
TEST(RunSession, SendsAHeartbeatEachPeriod) {
  const struct {
    const char* asked;
    milliseconds period;
  } cases[] = {{"7", milliseconds(7000)}, {"1", milliseconds(5000)}};
  for (const auto& c : cases) {
    TestEdge edge({"--heartbeat", c.asked});
    ASSERT_NE(edge.port, 0);
    ManualClock manual;
    const ProcessClockScope scope(manual.clock());
    client::SessionOptions options = one_tcp_tunnel(edge);
    Signal shutdown = options.shutdown;
    std::thread session([&] { (void)run_sync(client::run_session(std::move(options), platform::Clock::real())); });

    auto beats_waited = [&] {
      const auto waits = manual.requested();
      return static_cast<std::size_t>(std::count(waits.begin(), waits.end(), c.period));
    };
    EXPECT_TRUE(eventually([&] { return beats_waited() >= 1; })) << c.asked;
    EXPECT_EQ(edge.process->out().find("heartbeat "), std::string::npos) << c.asked;
    manual.advance(c.period);
    EXPECT_TRUE(edge.process->wait_out("heartbeat ")) << c.asked;
    // The next one is a whole period away again.
    EXPECT_TRUE(eventually([&] { return beats_waited() >= 2; })) << c.asked;
    shutdown.raise();
    session.join();
  }
}

// An Edge whose process hangs keeps its kernel taking our bytes, so nothing
// fails: only an unanswered Yamux ping shows it. Within one ping period and
// one time-out (20 s and 10 s, on a manual clock here) the session ends the
// connection and goes to its back-off.
TEST(RunSession, NoticesAnEdgeThatStopsAnswering) {
  TestEdge edge;
  ASSERT_NE(edge.port, 0);
  ManualClock manual;
  const ProcessClockScope scope(manual.clock());
  client::SessionOptions options = one_tcp_tunnel(edge);
  FakeTime time;
  time.lasted = std::vector<milliseconds>(4, milliseconds(0));
  time.stop_after = 1;  // the first back-off wait ends the session
  time.shutdown = options.shutdown;
  std::atomic<bool> done = false;
  std::thread session([&] {
    (void)run_sync(client::run_session(std::move(options), fake_clock(time)));
    done = true;
  });
  auto waits_of = [&](milliseconds d) {
    const auto waits = manual.requested();
    return static_cast<std::size_t>(std::count(waits.begin(), waits.end(), d));
  };
  ASSERT_TRUE(eventually([&] { return waits_of(milliseconds(20'000)) >= 1; }));  // connected, watching
  ::kill(edge.process->pid(), SIGSTOP);
  manual.advance(milliseconds(20'000));  // a ping goes out and waits for its answer
  EXPECT_TRUE(eventually([&] { return waits_of(milliseconds(10'000)) >= 1; }));
  EXPECT_FALSE(done);
  manual.advance(milliseconds(10'000));  // no answer
  EXPECT_TRUE(eventually([&] { return done.load(); }));
  ::kill(edge.process->pid(), SIGCONT);
  if (!done) time.shutdown.raise();  // a session that missed the silence must not hang the suite
  session.join();
  EXPECT_EQ(time.waits, std::vector<long>{2000});
}

}  // namespace
}  // namespace orvantis::testing
