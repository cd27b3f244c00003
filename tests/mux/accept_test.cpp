// Taking the streams the peer opens: a bounded backlog, and an accept that can
// lose a "first of" wait without losing a stream.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include "tests/mux/support.hpp"

namespace orvantis::mux::test {
namespace {

using namespace asio::experimental::awaitable_operators;

TEST(MuxAccept, AFullBacklogRefusesTheNewStreamAtOnce) {
  run([]() -> awaitable<void> {
    Config client;
    client.accept_backlog = 1;
    auto pair = co_await session_pair(client);
    auto first = must(pair.server.open());
    auto second = must(pair.server.open());
    co_await write_text(first, "kept");
    co_await write_text(second, "refused");
    std::vector<std::uint8_t> buf(16);
    auto refused = co_await second.read_some(buf);
    EXPECT_FALSE(refused.ok()) << "the refused stream must be reset";
    (void)first.close_write();
    auto accepted = must(co_await pair.client.accept());
    auto kept = co_await read_to_end(accepted);
    EXPECT_EQ(kept, "kept");
  });
}

// Whatever wins each round of "accept or a timer", every stream the peer
// opened is accepted exactly once, in order.
TEST(MuxAccept, AnAcceptThatLosesARaceLeavesTheStreamForTheNext) {
  run([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto pair = co_await session_pair();
    constexpr int kStreams = 200;
    for (int i = 0; i < kStreams; ++i) {
      auto s = must(pair.server.open());
      co_await write_text(s, std::to_string(i));
      (void)s.close_write();
    }
    std::vector<std::string> got;
    int rounds = 0;
    while (got.size() < kStreams && rounds < 100 * kStreams) {
      ++rounds;
      asio::steady_timer timer(ex, std::chrono::steady_clock::now());  // ready at once: a real race
      auto first = co_await (pair.client.accept() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
      if (first.index() == 0) got.push_back(co_await read_to_end(must(std::move(std::get<0>(first)))));
    }
    EXPECT_EQ(got.size(), static_cast<std::size_t>(kStreams));  // no ASSERT inside a coroutine
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], std::to_string(i));
  });
}

TEST(MuxAccept, AcceptAfterTheConnectionEndsIsAnError) {
  run([]() -> awaitable<void> {
    auto pair = co_await session_pair();
    pair.server.close();
    co_await pair.client.wait_closed();
    auto late = co_await pair.client.accept();
    EXPECT_FALSE(late.ok());
  });
}

}  // namespace
}  // namespace orvantis::mux::test
