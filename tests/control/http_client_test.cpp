#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <thread>

#include "control/http_client.hpp"
#include "platform/runtime.hpp"
#include "tests/support/eventually.hpp"

namespace orvantis::control {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

asio::awaitable<void> send_and_forget(HttpClient client, std::string url) {
  HttpRequest request{HttpRequest::Method::Get, std::move(url), std::nullopt, std::nullopt};
  (void)co_await client.send(std::move(request));
}

// A request to a server that never answers, with an hour to wait: ending the
// runtime stops the transfer instead of waiting out the hour (a regression
// would hang here until the test's time-out).
TEST(HttpClient, EndingTheRuntimeStopsATransferInFlight) {
  asio::io_context server_io;
  tcp::acceptor acceptor(server_io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = acceptor.local_endpoint().port();
  std::atomic<bool> accepted = false;
  std::thread server([&] {
    tcp::socket held = acceptor.accept();  // held open, silent
    accepted = true;
    boost::system::error_code ignored;
    char byte;
    held.read_some(asio::buffer(&byte, 1), ignored);  // until the client hangs up
  });

  auto client = HttpClient::create(std::chrono::hours(1));
  ASSERT_TRUE(client);
  {
    platform::Runtime runtime({.threads = 1});
    asio::co_spawn(runtime.executor(), send_and_forget(*client, "http://127.0.0.1:" + std::to_string(port) + "/"),
                   asio::detached);
    ASSERT_TRUE(testing::eventually([&] { return accepted.load(); }));
  }
  server.join();  // the client's connection closed: the transfer ended
}

}  // namespace
}  // namespace orvantis::control
