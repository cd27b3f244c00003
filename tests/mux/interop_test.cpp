// Interoperability with hashicorp/yamux (Go): as server against our client and
// as client against our server, each over plain TCP and over TLS 1.3 (Go's own
// TLS against our batched records).
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include "net/tls_stream.hpp"
#include "tests/mux/go_peer.hpp"
#include "tests/mux/support.hpp"

namespace orvantis::mux::test {
namespace {

using namespace asio::experimental::awaitable_operators;

// Runs one command of the Go peer: the line, an optional body, FIN, the answer.
awaitable<std::string> command(Session& session, std::string line, std::span<const std::uint8_t> body = {}) {
  auto s = must(session.open());
  co_await write_text(s, line + "\n");
  if (auto st = co_await s.write_all(body); !st) throw std::runtime_error(st.error().full_text());
  (void)s.close_write();
  // The answer carries no length, so it ends at the peer's FIN. Each command has a stream to
  // itself, which lets many of them overlap on one session.
  co_return co_await read_to_end(s);
}

// `ours` is the Yamux side this process takes, and the Go peer takes the other. `tls` goes to both
// ends, since they must agree on what lies under Yamux.
struct PeerCase {
  Mode ours;
  bool tls;
};

// Every test body runs once per parameter and gets a session that is already started, so it must
// hold whether we connected or accepted, with TLS or without.
class MuxInterop : public ::testing::TestWithParam<PeerCase> {
 protected:
  // Skips only when there is no go command. If go is present but the peer program is not built,
  // the GoPeer constructor throws and the test fails.
  void SetUp() override {
    if (!go_available()) GTEST_SKIP() << "go is not installed";
  }

  // Connects our session in the parameter's mode to a fresh Go peer, then runs `body`.
  void with_go_peer(std::function<awaitable<void>(Session)> body) {
    // Declared outside the coroutines so that the process is killed only after run has returned,
    // not while the session still uses the connection.
    std::unique_ptr<GoPeer> peer;
    const bool tls = GetParam().tls;
    if (GetParam().ours == Mode::client) {
      peer = std::make_unique<GoPeer>("server", "127.0.0.1:0", tls);
      // Blocks until the peer prints the port it got for port 0. This happens before run, so no
      // event loop is held up by it.
      auto port = peer->listening_port();
      run([&]() -> awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        tcp::socket sock(ex);
        co_await sock.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
        sock.set_option(tcp::no_delay(true));
        auto transport = co_await over(std::move(sock), tls, asio::ssl::stream_base::client);
        co_await start(body, Session::start(std::move(transport), Mode::client));
      });
    } else {
      run([&]() -> awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        tcp::acceptor acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0});
        // The acceptor must already be listening, both to know the port to pass on and because the
        // peer may connect before async_accept is reached; such a connection waits in the listen
        // backlog.
        peer = std::make_unique<GoPeer>("client", "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()), tls);
        auto sock = co_await acceptor.async_accept(asio::use_awaitable);
        sock.set_option(tcp::no_delay(true));
        auto transport = co_await over(std::move(sock), tls, asio::ssl::stream_base::server);
        co_await start(body, Session::start(std::move(transport), Mode::server));
      });
    }
  }

 private:
  // Turns a connected socket into the byte stream a Session runs on. The TLS handshake completes
  // here, and a failed one throws before any Session exists.
  static awaitable<std::unique_ptr<net::ByteStream>> over(tcp::socket sock, bool tls,
                                                          asio::ssl::stream_base::handshake_type side) {
    if (!tls) co_return net::make_byte_stream(std::move(sock));
    auto& ctx = side == asio::ssl::stream_base::client ? tls_contexts().client : tls_contexts().server;
    TlsTcp stream(std::move(sock), ctx);
    co_await stream.async_handshake(side, asio::use_awaitable);
    co_return net::make_byte_stream(std::move(stream));
  }

  // The echo server runs beside the body because some commands make the Go side open streams
  // towards us. `body` is taken by reference; it lives in with_go_peer's frame, which outlasts
  // run.
  static awaitable<void> start(std::function<awaitable<void>(Session)>& body, Session session) {
    asio::co_spawn(co_await asio::this_coro::executor, serve_echo(session), asio::detached);
    co_await body(session);
    session.close();
  }
};

TEST_P(MuxInterop, SixtyFourMiBEachWayOnOneStream) {
  with_go_peer([](Session session) -> awaitable<void> {
    constexpr std::size_t total = 64 * 1024 * 1024;
    const auto chunk = pattern(1024 * 1024, 7);
    auto s = must(session.open());
    co_await write_text(s, "echo\n");
    auto writer = [&]() -> awaitable<void> {
      // Relies on total being a multiple of the chunk size: 64 writes of 1 MiB, matched by the 64
      // checksum rounds further down.
      for (std::size_t sent = 0; sent < total; sent += chunk.size()) {
        auto st = co_await s.write_all(chunk);
        if (!st) throw std::runtime_error(st.error().full_text());
      }
      (void)s.close_write();
    };
    auto reader = [&]() -> awaitable<std::pair<std::size_t, std::uint64_t>> {
      std::vector<std::uint8_t> buf(256 * 1024);
      std::size_t got = 0;
      std::uint64_t sum = checksum_start;
      for (;;) {
        auto n = must(co_await s.read_some(buf));
        if (n == 0) co_return std::pair{got, sum};
        sum = checksum(sum, {buf.data(), n});
        got += n;
      }
    };
    // Both directions must run at once. The peer echoes while it reads, so sending all 64 MiB
    // before reading would fill the flow-control windows and stall both sides. The writer returns
    // nothing, so the joined result is just the reader's pair.
    auto [got, sum] = co_await (writer() && reader());
    std::uint64_t want = checksum_start;
    for (std::size_t i = 0; i < total / chunk.size(); ++i) want = checksum(want, chunk);
    EXPECT_EQ(got, total);
    EXPECT_EQ(sum, want);
  });
}

TEST_P(MuxInterop, TwoHundredConcurrentStreamsFromOurSide) {
  with_go_peer([](Session session) -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    constexpr int count = 200;
    std::atomic<int> good = 0;
    std::atomic<int> finished = 0;
    Signal done;
    for (int i = 0; i < count; ++i) {
      asio::co_spawn(
          ex,
          [&, i]() -> awaitable<void> {
            // Lengths run from 20000 to 46069 bytes, all different, so bytes that stray into
            // another stream show up in its count or checksum.
            auto body = pattern(20000 + 131 * i, i + 1);
            auto answer = co_await command(session, "sink", body);
            good += answer == std::to_string(body.size()) + " " + std::to_string(checksum(checksum_start, body)) + "\n";
          },
          [&](std::exception_ptr) {
            // A command that threw still counts as finished. The wait therefore ends, and the
            // failure shows as `good` falling short of 200.
            if (++finished == count) done.raise();
          });
    }
    co_await done.wait();
    EXPECT_EQ(good, count);
  });
}

TEST_P(MuxInterop, TwoHundredConcurrentStreamsFromTheGoSide) {
  with_go_peer([](Session session) -> awaitable<void> {
    auto answer = co_await command(session, "open 200 30000");
    EXPECT_EQ(answer, "ok\n");
  });
}

TEST_P(MuxInterop, HalfClosedStreamCarriesDataFromThePeer) {
  with_go_peer([](Session session) -> awaitable<void> {
    // The command carries the same two numbers, so both sides generate the same bytes. Our FIN is
    // sent before the answer is read, so all of it arrives on a half-closed stream.
    auto expected = pattern(300000, 5);
    auto got = co_await command(session, "source 300000 5");
    EXPECT_TRUE(got == std::string(expected.begin(), expected.end()));
  });
}

TEST_P(MuxInterop, ResetReachesThePeer) {
  with_go_peer([](Session session) -> awaitable<void> {
    auto s = must(session.open());
    co_await write_text(s, "hold\nsome bytes");
    s.reset();
    // The peer records the error from its own goroutine; ask until it has.
    std::string status;
    // Each round opens a new stream for the question and adds a ping round trip. The cap of 200
    // lets the test fail instead of looping if the error is never recorded.
    for (int i = 0; i < 200 && status != "connection reset\n"; ++i) {
      status = co_await command(session, "status");
      auto pong = co_await session.ping();
      EXPECT_TRUE(pong.ok());
    }
    EXPECT_EQ(status, "connection reset\n");
  });
}

TEST_P(MuxInterop, PingsAreAnsweredBothWays) {
  with_go_peer([](Session session) -> awaitable<void> {
    auto pong = co_await session.ping();
    EXPECT_TRUE(pong.ok());
    auto answer = co_await command(session, "ping");
    EXPECT_EQ(answer, "ok\n");
  });
}

TEST_P(MuxInterop, GoAwayFromThePeerStopsOurOpensOnly) {
  with_go_peer([](Session session) -> awaitable<void> {
    // Opened before the GoAway, which bars new streams only, so this one must still carry data
    // both ways afterwards.
    auto kept = must(session.open());
    co_await write_text(kept, "echo\n");
    auto answer = co_await command(session, "goaway");
    EXPECT_EQ(answer, "ok\n");
    // From here on `command` cannot be used either, since it opens a stream of its own.
    EXPECT_FALSE(session.open().ok());
    co_await write_text(kept, "after goaway");
    (void)kept.close_write();
    auto back = co_await read_to_end(kept);
    EXPECT_EQ(back, "after goaway");
  });
}

TEST_P(MuxInterop, OurGoAwayStopsThePeersOpens) {
  with_go_peer([](Session session) -> awaitable<void> {
    session.go_away();
    auto answer = co_await command(session, "open 1 10");
    // Our GoAway bars only the peer's opens, so the command's own stream still works and brings
    // back the refusal. This tests the prefix alone; the text after "fail" may vary.
    EXPECT_EQ(answer.rfind("fail", 0), 0u) << answer;
  });
}

TEST_P(MuxInterop, StreamsBeyondThePeersBacklogAreResetByIt) {
  with_go_peer([](Session session) -> awaitable<void> {
    auto answer = co_await command(session, "hold-accept");
    EXPECT_EQ(answer, "ok\n");
    // The Go side takes one more stream and queues 256 (its backlog); it
    // resets every stream after those.
    std::vector<Stream> streams;
    for (int i = 0; i < 260; ++i) streams.push_back(must(session.open()));
    std::vector<std::uint8_t> buf(16);
    // One taken stream plus 256 queued ones cover indexes 0 to 256, so 257 is the first to be
    // reset.
    for (int i : {257, 258, 259}) {
      auto r = co_await streams[static_cast<std::size_t>(i)].read_some(buf);
      EXPECT_EQ(r.ok() ? "data" : r.error().message(), "yamux: stream reset") << "stream " << i;
    }
    asio::steady_timer wait(co_await asio::this_coro::executor, std::chrono::milliseconds(100));
    // A reset would complete the read with an error Result and give index 0. The timer winning,
    // index 1, means stream 0 is still open with nothing to read.
    auto first = streams.front().read_some(buf) || wait.async_wait(asio::use_awaitable);
    auto r = co_await std::move(first);
    EXPECT_EQ(r.index(), 1u) << "an accepted stream ended";
  });
}

INSTANTIATE_TEST_SUITE_P(GoPeer, MuxInterop,
                         ::testing::Values(PeerCase{Mode::client, false}, PeerCase{Mode::server, false},
                                           PeerCase{Mode::client, true}, PeerCase{Mode::server, true}),
                         [](const auto& info) {
                           // Names the Go side's role, the opposite of ours: Mode::client with TLS
                           // becomes "GoServerTls".
                           return std::string(info.param.ours == Mode::client ? "GoServer" : "GoClient") +
                                  (info.param.tls ? "Tls" : "");
                         });

}  // namespace
}  // namespace orvantis::mux::test
