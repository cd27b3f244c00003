/*
 * Turns a "host:port" text into a connected TCP socket or a list of UDP endpoints. The two calls
 * that take such a text split it, resolve it and return failures as values. connect_in_turn starts
 * from endpoints that are already resolved and works against a deadline, while connect_local_tcp
 * sets no time limit of its own.
 */
#include "client/local_connect.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace orvantis::client {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

std::pair<std::string, std::string> split_host_port(const std::string& target) {
  // The last colon separates, so [::1]:8080 gives ::1 and 8080 once the brackets are off; a plain
  // localhost has no colon and gives an empty port.
  const auto colon = target.rfind(':');
  std::string host = colon == std::string::npos ? target : target.substr(0, colon);
  std::string port = colon == std::string::npos ? "" : target.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return {host, port};
}

asio::awaitable<Result<tcp::socket>> connect_local_tcp(const std::string& target) {
  auto ex = co_await asio::this_coro::executor;
  const auto [host, port] = split_host_port(target);
  tcp::resolver resolver(ex);
  auto [rec, results] = co_await resolver.async_resolve(host, port, asio::as_tuple(asio::use_awaitable));
  if (rec || results.empty()) co_return Error("could not resolve to any address");
  boost::system::error_code last;
  for (const auto& entry : results) {
    // Each attempt gets a new socket, so no state of a failed one carries over; only the last
    // error is kept for the caller.
    tcp::socket socket(ex);
    auto [ec] = co_await socket.async_connect(entry.endpoint(), asio::as_tuple(asio::use_awaitable));
    if (!ec) {
      boost::system::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      co_return std::move(socket);
    }
    last = ec;
  }
  co_return Error(last.message());
}

asio::awaitable<Result<tcp::socket>> connect_in_turn(const std::vector<tcp::endpoint>& endpoints,
                                                     std::chrono::steady_clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  Error last("could not resolve to any address");
  for (std::size_t i = 0; i < endpoints.size(); ++i) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    tcp::socket socket(ex);
    // The time left is divided by the endpoints still to try. With three endpoints and 9 s, the
    // first gets 3 s; if it is refused after 1 s, the second gets 8 / 2 = 4 s, and the last may
    // use all that remains.
    asio::steady_timer share(ex, now + (deadline - now) / static_cast<int>(endpoints.size() - i));
    auto raced = co_await (socket.async_connect(endpoints[i], asio::as_tuple(asio::use_awaitable)) ||
                           share.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (raced.index() == 1) {
      last = Error("timed out");
      continue;
    }
    if (auto [ec] = std::get<0>(raced); ec) {
      last = Error(ec.message());
      continue;
    }
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    co_return std::move(socket);
  }
  co_return last;
}

asio::awaitable<Result<udp::resolver::results_type>> resolve_local_udp(const std::string& target) {
  auto ex = co_await asio::this_coro::executor;
  const auto [host, port] = split_host_port(target);
  udp::resolver resolver(ex);
  auto [ec, results] = co_await resolver.async_resolve(host, port, asio::as_tuple(asio::use_awaitable));
  if (ec || results.empty()) co_return Error("could not resolve to any address");
  // UDP has no handshake to show which address answers, so the caller gets the whole list.
  co_return results;
}

}  // namespace orvantis::client
