// Bounds of the connection state machine, fed bytes directly: what a hostile
// or fast peer can make us hold, and how receive windows grow.
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <vector>

#include "mux/core.hpp"
#include "tests/mux/frames.hpp"

namespace orvantis::mux {
namespace {

using test::add;
using test::Bytes;
using test::frames_in;

// Holding shared pointers keeps the streams alive for tests that work through plain references or
// pointers to them.
struct Collect : CoreListener {
  std::vector<std::shared_ptr<StreamState>> inbound;
  bool on_inbound(const std::shared_ptr<StreamState>& s) override {
    inbound.push_back(s);
    return true;
  }
};

struct Output {
  Bytes control;
  Bytes data;
};

// Taking the output also makes room for more, which lets paused input resume. Callers that ignore
// the result use it to discard frames from the setup.
Output drain(Core& core) {
  Output out;
  core.take_output(out.control, out.data);
  return out;
}

TEST(MuxCore, PingFloodFromAPeerThatNeverReadsPausesInput) {
  Collect listener;
  Config config;
  Core core(Mode::server, config, listener);
  Bytes flood;
  // The ping's number travels in the length field and comes back in the answer, so lost, repeated
  // or reordered answers can be spotted.
  for (int i = 0; i < 100000; ++i) add(flood, {FrameType::ping, flag::syn, 0, static_cast<std::uint32_t>(i)});
  // feed returns how many bytes it consumed. It stops early once too much control output is
  // waiting, and the caller must offer the rest again later.
  auto used = core.feed(flood);
  EXPECT_LT(used, flood.size());
  EXPECT_TRUE(core.input_paused());
  auto out = drain(core);
  // The limit may be passed by at most one frame.
  EXPECT_LE(out.control.size(), config.max_control_output + header_size);
  // Once sent, input resumes where it stopped and every ping is answered in order.
  std::size_t answered = frames_in(out.control).size();
  while (used < flood.size()) {
    used += core.feed(std::span(flood).subspan(used));
    auto more = frames_in(drain(core).control);
    // The first answer of each batch must carry the number of pings answered so far: after pings 0
    // to k-1, the next batch starts with k.
    EXPECT_EQ(more.front().length, answered);
    answered += more.size();
  }
  EXPECT_EQ(answered, 100000u);
}

TEST(MuxCore, SynFloodBeyondTheStreamLimitIsRefusedWithResets) {
  Collect listener;
  Config config;
  Core core(Mode::server, config, listener);
  Bytes syns;
  // Odd ids from 1 to 2999 open 1,500 streams.
  for (std::uint32_t id = 1; id < 2 * 1500; id += 2) add(syns, {FrameType::window_update, flag::syn, id, 0});
  std::size_t resets = 0;
  for (std::size_t used = 0; used < syns.size();) {
    // Resets are control output too and can pause the input, so every round drains before it feeds
    // the remainder.
    used += core.feed(std::span(syns).subspan(used));
    for (auto& h : frames_in(drain(core).control)) resets += h.has(flag::rst);
  }
  EXPECT_EQ(core.stream_count(), config.max_streams);
  EXPECT_EQ(listener.inbound.size(), config.max_streams);
  EXPECT_EQ(resets, 1500 - config.max_streams);
}

// Sends `n` bytes to stream 1 and lets the reader take them all.
// Credit granted in the control frames sent so far.
std::uint32_t granted(Core& core) {
  // Draining empties the output, so each call reports only the credit granted since the previous
  // drain. Updates for all streams are added together.
  std::uint32_t sum = 0;
  for (auto& h : frames_in(drain(core).control))
    if (h.type == FrameType::window_update) sum += h.length;
  return sum;
}

// The data goes to stream 1 in a single frame, so n must not exceed the credit the peer has left,
// or the core would close the connection. One read then takes everything, and the result is the
// credit which that read produced.
std::uint32_t deliver_and_read(Core& core, StreamState& s, std::uint32_t n) {
  Bytes in;
  add(in, {FrameType::data, 0, 1, n}, n);
  EXPECT_EQ(core.feed(in), in.size());
  Bytes buf(n);
  auto r = core.read(s, buf);
  EXPECT_TRUE(r.ok() && r->value_or(0) == n);
  return granted(core);
}

TEST(MuxCore, FastReaderGrowsItsWindowUpToTheStreamCap) {
  Collect listener;
  Config config;
  config.stream_window_max = 1024 * 1024;
  Core core(Mode::server, config, listener);
  Bytes syn;
  add(syn, {FrameType::window_update, flag::syn, 1, 0});
  core.feed(syn);
  auto& s = *listener.inbound.at(0);
  core.accept(s);
  // Discards frames from the setup, so round 0 counts only the credit for its own data.
  drain(core);
  std::uint32_t limit = initial_window;
  for (int round = 0; round < 6; ++round) {
    // Each round uses up the entire credit, so the grant equals the new window: the old size
    // refilled plus any growth. The window doubles until it meets the 1 MiB cap, after which each
    // grant is just a refill.
    auto granted = deliver_and_read(core, s, s.recv_credit);
    std::uint32_t expected = std::min(limit * 2, config.stream_window_max);
    EXPECT_EQ(granted, expected) << "round " << round;
    limit = expected;
  }
}

TEST(MuxCore, WindowGrowthStopsAtTheConnectionCap) {
  Collect listener;
  Config config;
  // Two open streams take one initial window each, leaving a single one to grow into. The first
  // stream may double, as 2 + 1 = 3, but its next doubling would need 4 + 1 = 5, so it only gets
  // its 2 back.
  config.connection_window = 3 * initial_window;
  Core core(Mode::server, config, listener);
  Bytes syns;
  add(syns, {FrameType::window_update, flag::syn, 1, 0});
  add(syns, {FrameType::window_update, flag::syn, 3, 0});
  core.feed(syns);
  auto& s = *listener.inbound.at(0);
  EXPECT_EQ(deliver_and_read(core, s, initial_window), 2 * initial_window);      // 2 + 1 fits
  EXPECT_EQ(deliver_and_read(core, s, 2 * initial_window), 2 * initial_window);  // 4 + 1 would not
  EXPECT_LE(core.total_window(), config.connection_window);
}

TEST(MuxCore, SlowReaderGetsNoMoreCreditThanItsWindow) {
  Collect listener;
  Core core(Mode::server, Config{}, listener);
  Bytes in;
  // A data frame with the SYN flag opens the stream and carries payload at once, here using up all
  // of the initial credit.
  add(in, {FrameType::data, flag::syn, 1, initial_window}, initial_window);
  EXPECT_EQ(core.feed(in), in.size());
  auto& s = *listener.inbound.at(0);
  Bytes small(1000);
  EXPECT_TRUE(core.read(s, small).ok());
  // A small read must not trigger an update: 1,000 bytes are free in the buffer, but the peer has
  // not been told and may not use them.
  for (auto& h : frames_in(drain(core).control)) EXPECT_NE(h.type, FrameType::window_update);
  EXPECT_EQ(s.received.size(), initial_window - 1000u);
  Bytes more;
  // Only the header is sent. The announced length alone breaks the window, so the core must close
  // before any payload arrives, and 1001 exceeds even the 1,000 bytes just freed.
  add(more, {FrameType::data, 0, 1, 1001});
  core.feed(more);
  EXPECT_TRUE(core.closed()) << "a peer that ignores the window is cut off";
}

// A frame that arrives in pieces while the reader drains the first ones: the
// bytes still in flight were already charged, so no update may count them again.
TEST(MuxCore, ReadsDuringAPartlyReceivedFrameNeverOverGrant) {
  Collect listener;
  Core core(Mode::server, Config{}, listener);
  Bytes syn;
  add(syn, {FrameType::window_update, flag::syn, 1, 0});
  core.feed(syn);
  auto& s = *listener.inbound.at(0);
  drain(core);
  // granted minus sent is the credit the peer still holds. The test keeps both totals itself to
  // compare them with the core's own limit.
  std::uint64_t granted = initial_window;  // what the peer may send in total
  std::uint64_t sent = 0;
  Bytes chunk(700);  // smaller than a piece, so some bytes stay buffered
  auto collect = [&] {
    for (const auto& h : frames_in(drain(core).control)) {
      if (h.type == FrameType::window_update && h.stream_id == 1) granted += h.length;
    }
  };
  for (int frame = 0; frame < 64; ++frame) {
    // With no credit left, reading must sooner or later produce an update. If the queue runs dry
    // without one, the length below is 0 and the assertion reports the stall.
    while (granted == sent && !s.received.empty()) {  // out of credit: the reader catches up
      ASSERT_TRUE(core.read(s, chunk).ok());
      collect();
    }
    const auto length = static_cast<std::uint32_t>(std::min<std::uint64_t>(16384, granted - sent));
    ASSERT_GT(length, 0u);
    Bytes in;
    add(in, {FrameType::data, 0, 1, length}, length);
    // Pieces of 1,000 bytes against reads of 700 leave some 300 bytes behind each time, so reads
    // happen while the frame is incomplete and older bytes are still queued.
    for (std::size_t off = 0; off < in.size(); off += 1000) {
      core.feed(std::span(in).subspan(off, std::min<std::size_t>(1000, in.size() - off)));
      ASSERT_TRUE(core.read(s, chunk).ok());
      collect();
    }
    sent += length;
    ASSERT_FALSE(core.closed());
    // Once the frame is complete, the peer's unused credit may not exceed the window. Counting
    // bytes in flight as free space would grant them twice and break this.
    ASSERT_LE(granted - sent, std::uint64_t{s.recv_limit}) << "frame " << frame;
  }
}

// Values wrap after 255, so long runs repeat every 256 bytes. A run continued at the wrapped value
// still matches one unbroken sequence.
Bytes counting(std::uint8_t first, std::size_t n) {
  Bytes out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(first + i));
  return out;
}

// A waiting reader's buffer takes arriving data directly; what does not fit
// queues behind it, and a reader that leaves puts it back in front.
struct ParkedStream {
  // Declared before the core, which is constructed with a reference to it. The listener also owns
  // the stream that `s` points to.
  Collect listener;
  Core core{Mode::server, Config{}, listener};
  StreamState* s = nullptr;
  ParkedStream() {
    Bytes syn;
    add(syn, {FrameType::window_update, flag::syn, 1, 0});
    core.feed(syn);
    s = listener.inbound.at(0).get();
    core.accept(*s);
    drain(core);
  }
  // A data frame whose payload counts up from `first`.
  void send(std::uint8_t first, std::size_t n, std::uint16_t flags = 0) {
    // The frame is built without filler because the counted payload is appended by hand; its
    // values let the tests check order as well as size.
    Bytes in;
    add(in, {FrameType::data, flags, 1, static_cast<std::uint32_t>(n)});
    const Bytes payload = counting(first, n);
    in.insert(in.end(), payload.begin(), payload.end());
    ASSERT_EQ(core.feed(in), in.size());
  }
  Bytes read_all() {
    Bytes out;
    Bytes buf(64);
    for (;;) {
      auto r = core.read(*s, buf);
      // Stops on an error, when nothing is queued yet (no value), or at the end of the stream
      // (zero bytes).
      if (!r.ok() || !*r || **r == 0) return out;
      out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(**r));
    }
  }
};

TEST(MuxCoreParked, DataLandsInTheWaitingBufferAndTheRestQueuesBehindIt) {
  ParkedStream p;
  Bytes buf(10);
  // The core writes straight into this buffer from now on, so it must stay alive until take_parked
  // or return_parked ends the loan.
  ASSERT_TRUE(p.core.park(*p.s, buf));
  p.send(0, 4);
  p.send(4, 20);  // 6 fit, 14 queue
  EXPECT_EQ(p.s->received.size(), 14u);
  EXPECT_EQ(p.core.take_parked(*p.s), 10u);
  EXPECT_EQ(buf, counting(0, 10));
  EXPECT_EQ(p.read_all(), counting(10, 14));
}

TEST(MuxCoreParked, AReaderThatLeavesPutsTheBytesBackInOrder) {
  ParkedStream p;
  Bytes buf(10);
  ASSERT_TRUE(p.core.park(*p.s, buf));
  p.send(0, 25);
  // The 10 bytes already in the buffer must go in front of the 15 queued after them, or the reader
  // would see 10 to 24 before 0 to 9.
  p.core.return_parked(*p.s);
  EXPECT_EQ(p.read_all(), counting(0, 25));
}

TEST(MuxCoreParked, BytesTakenAreCreditedBackToThePeer) {
  ParkedStream p;
  Bytes buf(initial_window);
  ASSERT_TRUE(p.core.park(*p.s, buf));
  p.send(0, initial_window);
  EXPECT_TRUE(frames_in(drain(p.core).control).empty()) << "nothing granted before the reader takes it";
  // Filling the buffer does not count as reading; credit is given only when the reader collects
  // the bytes. The sum below may exceed the initial window because the window can grow at the same
  // time.
  EXPECT_EQ(p.core.take_parked(*p.s), std::size_t{initial_window});
  std::uint32_t granted = 0;
  for (auto& h : frames_in(drain(p.core).control)) granted += h.length;
  EXPECT_GE(granted, initial_window);
}

TEST(MuxCoreParked, NoLoanWhileDataIsQueuedAndNothingAfterAReset) {
  ParkedStream p;
  p.send(0, 3);
  Bytes buf(10);
  // Lending the buffer now would let newer bytes overtake the three in the queue.
  EXPECT_FALSE(p.core.park(*p.s, buf)) << "queued bytes come first";
  EXPECT_EQ(p.read_all(), counting(0, 3));
  ASSERT_TRUE(p.core.park(*p.s, buf));
  p.send(3, 5, flag::rst);
  // The reset discards the five bytes that came with it, so the reader gets nothing from the loan
  // and its next read fails.
  EXPECT_EQ(p.core.take_parked(*p.s), 0u);
  EXPECT_FALSE(p.core.read(*p.s, buf).ok());
}

// A reader that takes the whole queue and passes it on later (the local
// service's socket): nothing is copied or lost, and the window reopens only
// for what was passed on.
Bytes drain_queue(ByteQueue& q) {
  // The buffer is sized from the queue before the read, which must then empty it completely.
  Bytes out(q.size());
  EXPECT_EQ(q.read(out), out.size());
  return out;
}

TEST(MuxCoreTake, HandsOverEverythingInOrderAndCreditsOnlyWhatWasPassedOn) {
  ParkedStream p;
  p.send(0, initial_window / 2);
  // The start value continues the first frame's count, wrapped to a byte, so both frames together
  // form one counted run.
  p.send(static_cast<std::uint8_t>(initial_window / 2), initial_window / 2);
  auto taken = p.core.take(*p.s);
  ASSERT_TRUE(taken.ok() && taken->has_value());
  ByteQueue queue = std::move(**taken);
  EXPECT_TRUE(p.s->received.empty());
  EXPECT_EQ(granted(p.core), 0u) << "taken is not yet passed on";
  // Taking the queue moves the bytes out but grants nothing; credit follows these reports. A
  // quarter of the window stays below the half at which an update is sent, and the second quarter
  // reaches it, granting exactly the half passed on.
  p.core.consumed(*p.s, initial_window / 4);
  EXPECT_EQ(granted(p.core), 0u) << "less than half the window passed on";
  p.core.consumed(*p.s, initial_window / 4);
  EXPECT_EQ(granted(p.core), initial_window / 2) << "half passed on; the window does not grow while the rest waits";
  EXPECT_EQ(p.s->recv_limit, initial_window);
  p.core.consumed(*p.s, initial_window / 2);
  // Reporting bytes as consumed only changes the accounting; the queue taken earlier still holds
  // its whole content.
  EXPECT_EQ(drain_queue(queue), counting(0, initial_window));
}

TEST(MuxCoreTake, WaitsWhenEmptyEndsWithAnEmptyQueueAndFailsAfterAReset) {
  ParkedStream p;
  // take has separate answers for "wait" (no value), "data" (a filled queue), "ended" (an empty
  // queue) and failure. Bytes that arrive together with the FIN are handed over before the end is
  // reported.
  auto none = p.core.take(*p.s);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value()) << "nothing yet: wait";
  p.send(0, 5, flag::fin);
  auto last = p.core.take(*p.s);
  ASSERT_TRUE(last.ok() && last->has_value());
  EXPECT_EQ(drain_queue(**last), counting(0, 5));
  auto end = p.core.take(*p.s);
  ASSERT_TRUE(end.ok() && end->has_value());
  EXPECT_TRUE((*end)->empty()) << "the peer finished";

  ParkedStream q;
  q.send(0, 5, flag::rst);
  EXPECT_FALSE(q.core.take(*q.s).ok());
}

// Bytes written in place by a fill: each data frame's header carries the
// length it was filled to, frames are cut at split_size, and a fill that gives
// less (or nothing) leaves no frame it did not fill.
struct DataFrame {
  std::uint32_t length;
  Bytes payload;
};
std::vector<DataFrame> data_frames(const Bytes& bytes) {
  std::vector<DataFrame> out;
  for (std::size_t off = 0; off + header_size <= bytes.size();) {
    auto h = *parse_header(std::span<const std::uint8_t, header_size>(bytes.data() + off, header_size)).header;
    off += header_size;
    EXPECT_EQ(h.type, FrameType::data);
    EXPECT_EQ(h.stream_id, 1u);
    out.push_back({h.length, Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(off),
                                   bytes.begin() + static_cast<std::ptrdiff_t>(off + h.length))});
    off += h.length;
  }
  return out;
}

TEST(MuxCoreWriteFrom, FillsFramesInPlaceAndQueuesOnlyWhatWasFilled) {
  struct Case {
    const char* name;
    std::size_t want;
    std::uint32_t window;
    std::optional<std::size_t> fills;  // nullopt: as much as offered
    std::vector<std::size_t> offered;  // piece sizes the fill sees
    std::vector<std::uint32_t> frames;
  };
  const std::vector<Case> cases{
      {"split at the frame size", 40000, initial_window, std::nullopt, {16384, 16384, 7232}, {16384, 16384, 7232}},
      {"a short fill trims its frame and drops the rest",
       40000,
       initial_window,
       20000,
       {16384, 16384, 7232},
       {16384, 3616}},
      {"the window bounds the offer", 40000, 100, std::nullopt, {100}, {100}},
      {"a fill that gives nothing queues nothing", 5000, initial_window, 0, {5000}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ParkedStream p;
    p.s->send_window = c.window;
    std::vector<std::size_t> offered;
    const Fill fill = [&](std::span<const std::span<std::uint8_t>> pieces) -> std::optional<std::size_t> {
      std::size_t total = 0, value = 0;
      for (const auto& piece : pieces) {
        offered.push_back(piece.size());
        for (auto& byte : piece) byte = static_cast<std::uint8_t>(value++);
        total += piece.size();
      }
      if (c.fills && *c.fills == 0) return std::nullopt;
      return c.fills.value_or(total);
    };
    auto written = p.core.write_from(*p.s, c.want, fill);
    ASSERT_TRUE(written.ok());
    EXPECT_EQ(offered, c.offered);
    const auto frames = data_frames(drain(p.core).data);
    std::vector<std::uint32_t> lengths;
    std::size_t sent = 0;
    for (const auto& frame : frames) {
      lengths.push_back(frame.length);
      EXPECT_EQ(frame.payload, counting(static_cast<std::uint8_t>(sent), frame.length));
      sent += frame.length;
    }
    EXPECT_EQ(lengths, c.frames);
    if (c.frames.empty()) EXPECT_FALSE(written->has_value());
    else EXPECT_EQ(written->value_or(0), sent);
    EXPECT_EQ(p.s->send_window, c.window - sent);
  }
}

TEST(MuxCoreWriteFrom, WaitsWithoutCallingTheFillAndFailsAfterAReset) {
  ParkedStream p;
  bool called = false;
  const Fill fill = [&](std::span<const std::span<std::uint8_t>>) -> std::optional<std::size_t> {
    called = true;
    return 1;
  };
  p.s->send_window = 0;
  auto waiting = p.core.write_from(*p.s, 10, fill);
  ASSERT_TRUE(waiting.ok());
  EXPECT_EQ(waiting->value_or(99), 0u) << "no window: wait";
  EXPECT_FALSE(called);
  p.send(0, 1, flag::rst);
  EXPECT_FALSE(p.core.write_from(*p.s, 10, fill).ok());
  EXPECT_FALSE(called);
}

TEST(MuxByteQueue, PeekAndConsumeWalkTheBlocksAndAMovedFromQueueIsEmpty) {
  ByteQueue q;
  const Bytes data = counting(0, 200000);  // several blocks
  q.append(data);
  std::array<std::span<const std::uint8_t>, 2> pieces;
  Bytes seen;
  while (!q.empty()) {
    const std::size_t n = q.peek(pieces);
    ASSERT_GT(n, 0u);
    // Only part of the first piece is consumed, so a block can be left half used. The pieces are
    // fetched again each round because consuming changes what lies at the front.
    const std::size_t step = std::min<std::size_t>(pieces[0].size(), 7777);  // a partial write
    seen.insert(seen.end(), pieces[0].begin(), pieces[0].begin() + static_cast<std::ptrdiff_t>(step));
    q.consume(step);
  }
  EXPECT_EQ(seen, data);
  q.append(data);
  // The move hands over the content and leaves a queue that can be refilled; the two must share
  // nothing, so the new bytes in one cannot show up in the other.
  ByteQueue moved = std::move(q);
  EXPECT_TRUE(q.empty());
  q.append(counting(1, 3));  // the emptied queue is usable again
  EXPECT_EQ(drain_queue(q), counting(1, 3));
  EXPECT_EQ(drain_queue(moved), data);
}

}  // namespace
}  // namespace orvantis::mux
