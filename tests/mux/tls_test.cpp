// Yamux over TLS 1.3 with records batched by our transport: bytes arrive whole
// and in order however the records are grouped, data that came in with the
// handshake is kept, OpenSSL's own output (a key update answer, an alert)
// reaches the peer, and the ways a TLS connection ends become session errors.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>

#include "net/tls_stream.hpp"
#include "tests/mux/support.hpp"

namespace orvantis::mux::test {
namespace {

using namespace asio::experimental::awaitable_operators;

awaitable<std::pair<TlsTcp, TlsTcp>> tls_pair() {
  auto [a, b] = co_await socket_pair();
  std::pair<TlsTcp, TlsTcp> out{TlsTcp(std::move(a), tls_contexts().client),
                                TlsTcp(std::move(b), tls_contexts().server)};
  auto both = out.first.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable) &&
              out.second.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
  co_await std::move(both);
  co_return out;
}

// Asio's own TLS stream, record by record: the reference our batching must match.
std::unique_ptr<net::ByteStream> asio_tls(TlsTcp s) {
  return std::make_unique<net::AsioByteStream<TlsTcp>>(std::move(s));
}

// An echo buffer of an uneven size, so records and frames do not line up.
constexpr std::size_t kEchoBuffer = 50000;

// Sends `data` in uneven pieces on a new stream and checks the echo.
awaitable<bool> echo_round_trip(Session& client, const std::vector<std::uint8_t>& data) {
  auto s = must(client.open());
  auto both = send_in_pieces(s, data, 70001) && receive_checksummed(s, 33333);
  const Received got = co_await std::move(both);
  co_return got.bytes == data.size() && got.sum == checksum(checksum_start, data);
}

// Which transport each end uses, and whether the client asks for new keys first.
struct EndsCase {
  const char* name;
  bool client_batched;
  bool server_batched;
  bool client_requests_key_update;
};

class MuxTlsEnds : public ::testing::TestWithParam<EndsCase> {};

TEST_P(MuxTlsEnds, BulkAndManyStreamsArriveWholeAndInOrder) {
  const auto c = GetParam();
  run(
      [c]() -> awaitable<void> {
        auto [a, b] = co_await tls_pair();
        // OpenSSL sends the request with the client's next record; the server must
        // answer it with its own key update before the client can read its data.
        if (c.client_requests_key_update) {
          EXPECT_EQ(SSL_key_update(a.native_handle(), SSL_KEY_UPDATE_REQUESTED), 1);
        }
        auto ct = c.client_batched ? net::make_byte_stream(std::move(a)) : asio_tls(std::move(a));
        auto st = c.server_batched ? net::make_byte_stream(std::move(b)) : asio_tls(std::move(b));
        auto client = Session::start(std::move(ct), Mode::client);
        auto server = Session::start(std::move(st), Mode::server);
        auto ex = co_await asio::this_coro::executor;
        asio::co_spawn(ex, serve_echo(server, kEchoBuffer), asio::detached);

        const auto bulk = pattern(6 * 1024 * 1024, 7);
        const bool echoed = co_await echo_round_trip(client, bulk);
        EXPECT_TRUE(echoed);

        constexpr int count = 40;
        std::vector<std::vector<std::uint8_t>> data;
        for (int i = 0; i < count; ++i) data.push_back(pattern(1 + i * 9973, static_cast<std::uint32_t>(i + 100)));
        std::atomic<int> good = 0;
        std::atomic<int> finished = 0;
        Signal done;
        for (int i = 0; i < count; ++i) {
          auto done_one = [&](std::exception_ptr e, bool ok) {
            good += (!e && ok);
            if (++finished == count) done.raise();
          };
          asio::co_spawn(ex, echo_round_trip(client, data[static_cast<std::size_t>(i)]), done_one);
        }
        co_await done.wait();
        EXPECT_EQ(good, count);
        EXPECT_FALSE(client.error()) << client.error()->full_text();
        EXPECT_FALSE(server.error()) << server.error()->full_text();
        client.close();
        server.close();
      },
      2);
}

INSTANTIATE_TEST_SUITE_P(Ends, MuxTlsEnds,
                         ::testing::Values(EndsCase{"BothBatched", true, true, false},
                                           EndsCase{"BatchedClientAsioServer", true, false, false},
                                           EndsCase{"AsioClientBatchedServer", false, true, false},
                                           EndsCase{"KeyUpdateAnsweredByBatchedServer", false, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The client's first frames reach the server in the same read as the end of
// its handshake, so they sit in Asio's buffers when our transport takes over.
TEST(MuxTls, DataThatArrivedWithTheHandshakeIsKept) {
  asio::io_context client_io;
  asio::io_context server_io;
  tcp::acceptor acceptor(server_io, {asio::ip::make_address("127.0.0.1"), 0});
  tcp::socket a(client_io);
  a.connect(acceptor.local_endpoint());
  TlsTcp client_tls(std::move(a), tls_contexts().client);
  TlsTcp server_tls(acceptor.accept(), tls_contexts().server);

  bool client_done = false;
  bool server_done = false;
  client_tls.async_handshake(asio::ssl::stream_base::client, [&](auto ec) {
    ASSERT_FALSE(ec) << ec.message();
    client_done = true;
  });
  server_tls.async_handshake(asio::ssl::stream_base::server, [&](auto ec) {
    ASSERT_FALSE(ec) << ec.message();
    server_done = true;
  });
  // Step both sides until the client is done; the server then still waits for
  // the client's Finished, which is already on its socket.
  for (int i = 0; i < 10000 && !client_done; ++i) {
    client_io.poll();
    client_io.restart();
    if (!client_done) {
      server_io.poll();
      server_io.restart();
    }
  }
  ASSERT_TRUE(client_done);
  ASSERT_FALSE(server_done);

  auto client = Session::start(asio_tls(std::move(client_tls)), Mode::client);
  auto sent = must(client.open());
  bool written = false;
  asio::co_spawn(
      client_io,
      [&]() -> awaitable<void> {
        co_await write_text(sent, "arrived early");
        (void)sent.close_write();
        written = true;
      },
      asio::detached);
  // The frames go out; nothing comes back yet.
  while (!written && client_io.run_one_for(std::chrono::seconds(5)) != 0) {
  }
  while (client_io.poll() != 0) {  // what the write loop still holds goes out too
  }
  client_io.restart();
  ASSERT_TRUE(written);

  std::string got;
  server_io.run_one_for(std::chrono::seconds(5));  // the read that ends the handshake
  while (!server_done && server_io.run_one_for(std::chrono::seconds(5)) != 0) {
  }
  ASSERT_TRUE(server_done);
  auto server = Session::start(net::make_byte_stream(std::move(server_tls)), Mode::server);
  asio::co_spawn(
      server_io,
      [&]() -> awaitable<void> {
        auto s = must(co_await server.accept());
        got = co_await read_to_end(s);
        server.close();
      },
      asio::detached);
  server_io.restart();
  server_io.run_for(std::chrono::seconds(10));  // check-tests: allow fixed-sleep (a limit)
  EXPECT_EQ(got, "arrived early");
  client.close();
}

// How the peer ends the connection under our batched server, and what the
// session reports.
struct EndCase {
  const char* name;
  std::function<awaitable<void>(TlsTcp&)> end;
  const char* message;
  const char* cause;  // empty: none expected
};

class MuxTlsPeerEnds : public ::testing::TestWithParam<EndCase> {};

TEST_P(MuxTlsPeerEnds, SessionEndsWithTheMatchingError) {
  const auto c = GetParam();
  run([c]() -> awaitable<void> {
    auto [peer, ours] = co_await tls_pair();
    auto server = Session::start(net::make_byte_stream(std::move(ours)), Mode::server);
    co_await c.end(peer);
    asio::steady_timer limit(co_await asio::this_coro::executor, std::chrono::seconds(10));
    auto closed = server.wait_closed() || limit.async_wait(asio::use_awaitable);
    auto r = co_await std::move(closed);
    EXPECT_EQ(r.index(), 0u) << "the session did not notice";
    auto err = server.error();
    if (!err) {
      ADD_FAILURE() << "no error";
      co_return;
    }
    EXPECT_EQ(err->message(), c.message);
    if (*c.cause) {
      EXPECT_NE(err->full_text().find(c.cause), std::string::npos) << err->full_text();
    }
    boost::system::error_code ignored;
    peer.lowest_layer().close(ignored);
  });
}

INSTANTIATE_TEST_SUITE_P(Ends, MuxTlsPeerEnds,
                         ::testing::Values(EndCase{"CloseNotify",
                                                   [](TlsTcp& p) -> awaitable<void> {
                                                     // Our side closes the socket without its own close_notify, so
                                                     // the shutdown ends with an error; only ours matters here.
                                                     co_await p.async_shutdown(asio::as_tuple(asio::use_awaitable));
                                                   },
                                                   "yamux: connection closed by the peer", ""},
                                           EndCase{"SocketShutWithoutCloseNotify",
                                                   [](TlsTcp& p) -> awaitable<void> {
                                                     // Shut, not closed: closing with our session tickets unread
                                                     // would send a TCP reset instead of the end of the stream.
                                                     p.next_layer().shutdown(tcp::socket::shutdown_send);
                                                     co_return;
                                                   },
                                                   "yamux: connection failed", "stream truncated"},
                                           EndCase{"BytesThatAreNotTheSessionsRecords",
                                                   [](TlsTcp& p) -> awaitable<void> {
                                                     // A well-formed application data record header with a body
                                                     // that does not authenticate.
                                                     std::vector<std::uint8_t> junk{0x17, 0x03, 0x03, 0x00, 0x20};
                                                     junk.resize(5 + 0x20, 0xAB);
                                                     co_await asio::async_write(p.next_layer(), asio::buffer(junk),
                                                                                asio::use_awaitable);
                                                   },
                                                   "yamux: connection failed", ""}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orvantis::mux::test
