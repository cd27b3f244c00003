/*
 * Turns a "host:port" text into a connected TCP socket or a list of UDP endpoints. The TCP path
 * resolves the name, copies the endpoints and passes them to connect_in_turn with no deadline;
 * callers with a time limit can call that function directly. Failures come back as a Result, and
 * no state is kept between calls.
 */
#include "net/local_connect.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/clock.hpp"
#include "platform/text.hpp"
#include "platform/no_throw.hpp"

namespace orvantis::net {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

asio::awaitable<Result<tcp::socket>> connect_local_tcp(const std::string& target) {
  auto ex = co_await asio::this_coro::executor;
  const auto [host, port] = text::split_host_port(target);
  tcp::resolver resolver(ex);
  auto [rec, results] = co_await resolver.async_resolve(host, port, platform::kNoThrow);
  if (rec || results.empty()) co_return Error("could not resolve to any address");
  std::vector<tcp::endpoint> endpoints;
  for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  // No time limit of its own: each address gets as long as its connect takes.
  co_return co_await connect_in_turn(endpoints, platform::Clock::TimePoint::max());
}

asio::awaitable<Result<tcp::socket>> connect_in_turn(const std::vector<tcp::endpoint>& endpoints,
                                                     platform::Clock::TimePoint deadline) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  // Reported as it stands if the deadline has already passed before the first attempt.
  boost::system::error_code last = asio::error::host_not_found;
  for (std::size_t i = 0; i < endpoints.size(); ++i) {
    const auto now = platform::steady_now();
    if (now >= deadline) break;
    // A new socket for each attempt, since one that failed to connect can't be relied on for
    // another address, perhaps of another family.
    tcp::socket socket(ex);
    if (deadline == platform::Clock::TimePoint::max()) {  // no limit: no timer either
      std::tie(last) = co_await socket.async_connect(endpoints[i], platform::kNoThrow);
    } else {
      // With 9 s left and three addresses the first gets 3 s; if it is refused after 1 s, the
      // second gets 8 / 2 = 4 s. Rounding up keeps a tiny remainder from becoming a zero wait.
      const auto share =
          std::chrono::ceil<std::chrono::milliseconds>((deadline - now) / static_cast<int>(endpoints.size() - i));
      // Whichever finishes first cancels the other. A refused connect arrives as a value, not an
      // exception, so it ends the wait early; index 1 means the timer won.
      auto raced = co_await (socket.async_connect(endpoints[i], platform::kNoThrow) || platform::sleep_for(share));
      last = raced.index() == 1 ? asio::error::timed_out : std::get<0>(std::get<0>(raced));
    }
    if (last) continue;
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    co_return std::move(socket);
  }
  co_return endpoints.empty() ? Error("could not resolve to any address") : Error(last.message());
}

asio::awaitable<Result<udp::resolver::results_type>> resolve_local_udp(const std::string& target) {
  auto ex = co_await asio::this_coro::executor;
  const auto [host, port] = text::split_host_port(target);
  udp::resolver resolver(ex);
  auto [ec, results] = co_await resolver.async_resolve(host, port, platform::kNoThrow);
  if (ec || results.empty()) co_return Error("could not resolve to any address");
  co_return results;
}

}  // namespace orvantis::net
