// Receive-window tuning in the core, on a clock that moves only when told:
// growth against the round trip, the budget's fair shares, shrinking on a
// stall, and the round trip the pings measure.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "mux/core.hpp"
#include "tests/support/manual_clock.hpp"
#include "tests/mux/frames.hpp"

namespace orvantis::mux {
namespace {
// Named, so its helpers do not meet core_test.cpp's in a unity group.
namespace tuning {

using std::chrono::milliseconds;
using test::add;
using test::Bytes;
using test::frames_in;
constexpr std::uint32_t kMiB = 1024 * 1024;

struct Listener : CoreListener {
  std::vector<std::shared_ptr<StreamState>> inbound;
  std::vector<std::uint32_t> pongs;
  bool on_inbound(const std::shared_ptr<StreamState>& s) override {
    inbound.push_back(s);
    return true;
  }
  void on_pong(std::uint32_t opaque) override { pongs.push_back(opaque); }
};

// A server-mode core whose peer (the test) opens streams, answers pings
// after `rtt` and sends whatever credit it holds.
struct Peer {
  testing::ManualClock clock;
  Listener listener;
  Config config;
  std::unique_ptr<Core> core;
  std::vector<Header> control;  // what the core sent, not yet looked at

  explicit Peer(Config c = {}) : config(std::move(c)) {
    config.now = [this] { return clock.now(); };
    core = std::make_unique<Core>(Mode::server, config, listener);
  }
  void advance(milliseconds d) { clock.advance(d); }
  void feed(const Bytes& in) { ASSERT_EQ(core->feed(in), in.size()); }
  void collect() {
    Bytes c, d;
    core->take_output(c, d);
    for (auto& h : frames_in(c)) control.push_back(h);
  }
  StreamState& open(std::uint32_t id) {
    Bytes syn;
    add(syn, {FrameType::window_update, flag::syn, id, 0});
    feed(syn);
    auto& s = *listener.inbound.back();
    core->accept(s);
    return s;
  }
  // Answers every ping the core sent, `rtt` after it was sent.
  void answer_pings(milliseconds rtt) {
    collect();
    advance(rtt);
    Bytes acks;
    std::erase_if(control, [&](const Header& h) {
      if (h.type != FrameType::ping || !h.has(flag::syn)) return false;
      add(acks, {FrameType::ping, flag::ack, 0, h.length});
      return true;
    });
    feed(acks);
  }
  // The peer sends `n` bytes on the stream over `spread`.
  void send(StreamState& s, std::uint32_t n, milliseconds spread = milliseconds(0)) {
    advance(spread);
    for (std::uint32_t sent = 0; sent < n;) {
      const std::uint32_t part = std::min<std::uint32_t>(16384, n - sent);
      Bytes in;
      add(in, {FrameType::data, 0, s.id, part}, part);
      feed(in);
      sent += part;
    }
  }
  // The reader takes all but `leave` of what is buffered.
  void read(StreamState& s, std::size_t leave = 0) {
    if (s.received.size() <= leave) return;
    Bytes buf(s.received.size() - leave);
    ASSERT_TRUE(core->read(s, buf).ok());
  }
  // One window's worth: the peer spends its whole credit; the reader takes
  // all but `leave` (the window update goes out then) and, if it keeps up,
  // the rest a moment later.
  void round(StreamState& s, milliseconds spread, std::size_t leave, bool catches_up = true) {
    send(s, s.recv_credit, spread);
    read(s, leave);
    if (catches_up) read(s);
    collect();
  }
};

struct GrowthCase {
  const char* name;
  bool rtt_known;
  milliseconds per_window;  // how long the peer took to use the window
  std::size_t leave;        // bytes still unread when the update goes out
  bool catches_up;          // the reader then takes the rest
  bool grows;
};

TEST(MuxWindowTuning, GrowsOnlyWhenTheWindowNotThePathOrTheReaderLimits) {
  const GrowthCase cases[] = {
      {"window used in a fifth of a round trip, reader keeps up", true, milliseconds(20), 64 * 1024, true, true},
      {"window used in three round trips: the path is the limit", true, milliseconds(300), 4096, true, false},
      {"reader never catches up", true, milliseconds(20), 4096, false, false},
      {"round trip not yet known", false, milliseconds(20), 4096, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Peer p;
    auto& s = p.open(1);
    if (c.rtt_known) p.answer_pings(milliseconds(100));
    p.collect();
    p.control.clear();
    if (!c.catches_up) p.send(s, c.leave);  // behind from the start
    for (int r = 0; r < 8; ++r) p.round(s, c.per_window, c.leave, c.catches_up);
    if (c.grows) EXPECT_EQ(s.recv_limit, p.config.stream_window_max);
    else EXPECT_EQ(s.recv_limit, initial_window);
    EXPECT_FALSE(p.core->closed()) << "never granted more than the window";
  }
}

// Several readers that keep up, under a budget smaller than their maximum:
// each ends with an equal share, and the sum stays within the budget.
TEST(MuxWindowTuning, TheBudgetIsSharedFairly) {
  Config config;
  config.window_budget = 4 * kMiB;
  config.stream_window_max = 8 * kMiB;
  Peer p(config);
  std::vector<StreamState*> streams;
  for (std::uint32_t id = 1; id <= 7; id += 2) streams.push_back(&p.open(id));
  p.answer_pings(milliseconds(100));
  for (int r = 0; r < 12; ++r) {
    for (auto* s : streams) {
      p.round(*s, milliseconds(10), 1024);
      const auto grown = std::count_if(streams.begin(), streams.end(),
                                       [](const StreamState* o) { return o->recv_limit > initial_window; });
      ASSERT_LE(s->recv_limit, initial_window + config.window_budget / std::max<std::size_t>(1, grown))
          << "round " << r << ": more than the share of " << grown;
    }
  }
  for (auto* s : streams) {
    EXPECT_GE(s->recv_limit, initial_window + config.window_budget / 8) << "stream " << s->id;
    EXPECT_LE(s->recv_limit, initial_window + config.window_budget / 4) << "stream " << s->id;
  }
  EXPECT_LE(p.core->grown_window(), config.window_budget);
}

// A reader that stops (its local service does not read) next to three that
// read: it keeps what it was granted but no more, its window goes back to the
// initial one, and the others grow into the budget.
TEST(MuxWindowTuning, AStalledStreamGivesItsShareBack) {
  Config config;
  config.window_budget = 4 * kMiB;
  config.stream_window_max = 4 * kMiB;
  Peer p(config);
  auto& stalled = p.open(1);
  p.answer_pings(milliseconds(100));
  for (int r = 0; r < 6; ++r) p.round(stalled, milliseconds(10), 1024);
  ASSERT_EQ(stalled.recv_limit, config.stream_window_max) << "alone, it grew to the maximum";
  p.send(stalled, stalled.recv_credit);  // and then its reader stops
  const auto held = stalled.received.size();
  std::vector<StreamState*> readers{&p.open(3), &p.open(5), &p.open(7)};
  p.advance(config.stall_after);
  for (int r = 0; r < 10; ++r) {
    for (auto* s : readers) p.round(*s, milliseconds(10), 1024);
  }
  EXPECT_EQ(stalled.recv_limit, initial_window);
  EXPECT_EQ(stalled.received.size(), held);
  EXPECT_EQ(stalled.recv_credit, 0u) << "no new credit while it does not read";
  for (auto* s : readers) EXPECT_GE(s->recv_limit, initial_window + config.window_budget / 4) << "stream " << s->id;
  EXPECT_LE(p.core->grown_window(), config.window_budget);
}

// A reader that resumes after a stall starts again from the initial window; a
// stream that was only idle (nothing held) keeps what it grew to.
TEST(MuxWindowTuning, AStallShrinksTheWindowAndIdlenessDoesNot) {
  for (bool stalls : {true, false}) {
    SCOPED_TRACE(stalls ? "stalled" : "idle");
    Peer p;
    auto& s = p.open(1);
    p.answer_pings(milliseconds(100));
    for (int r = 0; r < 3; ++r) p.round(s, milliseconds(10), 1024);
    const auto grown = s.recv_limit;
    ASSERT_GT(grown, initial_window);
    p.read(s);
    if (stalls) p.send(s, s.recv_credit);
    p.advance(milliseconds(5000));
    if (!stalls) p.send(s, s.recv_credit);
    p.read(s);
    if (stalls) EXPECT_LE(s.recv_limit, 2 * initial_window) << "from the initial window again, one doubling at most";
    else EXPECT_GE(s.recv_limit, grown);
  }
}

TEST(MuxWindowTuning, PingsMeasureTheRoundTripAndTheCoresOwnStayInside) {
  Peer p;
  EXPECT_FALSE(p.core->rtt());
  p.open(1);  // the first stream starts a probe of the core's own
  p.core->ping(7);
  p.answer_pings(milliseconds(80));
  ASSERT_TRUE(p.core->rtt());
  EXPECT_EQ(*p.core->rtt(), milliseconds(80));
  EXPECT_EQ(p.listener.pongs, std::vector<std::uint32_t>{7}) << "only the asked-for ping is reported";
  p.core->ping(8);
  p.answer_pings(milliseconds(160));
  EXPECT_EQ(*p.core->rtt(), milliseconds(90)) << "smoothed: 7/8 of the old, 1/8 of the new";
  Bytes stray;
  add(stray, {FrameType::ping, flag::ack, 0, 12345});
  p.feed(stray);
  EXPECT_EQ(*p.core->rtt(), milliseconds(90)) << "an answer to no ping of ours measures nothing";
}

TEST(MuxWindowTuning, ProbesFollowTheIntervalWhileDataFlows) {
  Peer p;
  auto& s = p.open(1);
  auto pings = [&] {
    p.collect();
    return std::count_if(p.control.begin(), p.control.end(), [](const Header& h) { return h.type == FrameType::ping; });
  };
  EXPECT_EQ(pings(), 1);
  for (int r = 0; r < 4; ++r) p.round(s, milliseconds(100), 0);
  EXPECT_EQ(pings(), 1) << "not again within the interval";
  for (int r = 0; r < 4; ++r) p.round(s, milliseconds(300), 0);
  EXPECT_EQ(pings(), 2);
}

TEST(MuxWindowTuning, WritesThatWaitForTheWindowAreCountedOncePerWait) {
  Peer p;
  auto& s = p.open(1);
  const Bytes data(initial_window + 10);
  auto wrote = p.core->write(s, data);
  ASSERT_TRUE(wrote.ok());
  EXPECT_EQ(*wrote, initial_window);
  EXPECT_EQ(p.core->window_waits(), 0u);
  for (int again = 0; again < 3; ++again) EXPECT_EQ(*p.core->write(s, data), 0u);
  EXPECT_EQ(p.core->window_waits(), 1u);
  p.collect();
  Bytes update;
  add(update, {FrameType::window_update, 0, 1, 5});
  p.feed(update);
  EXPECT_EQ(*p.core->write(s, data), 5u);
  EXPECT_EQ(*p.core->write(s, data), 0u);
  EXPECT_EQ(p.core->window_waits(), 2u);
}

}  // namespace tuning
}  // namespace
}  // namespace orvantis::mux
