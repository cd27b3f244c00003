/*
 * Turns a host name and port into a connected TCP socket, or into UDP addresses, with coroutines
 * that return errors as values. dial() resolves first, then hands the addresses to
 * connect_in_turn(); one absolute deadline spans both steps, so time spent resolving comes off the
 * time for connecting. Given a proxy, it does neither and leaves the host name to
 * dial_via_proxy(). The helpers for local services split a "host:port" text and reuse these steps
 * without a deadline.
 */
#include "net/dial.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "platform/no_throw.hpp"
#include "platform/text.hpp"

namespace orvantis::net {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;
using asio::ip::udp;
// Compared by equality to choose the paths that start no timer.
constexpr auto kNoDeadline = platform::Clock::TimePoint::max();
const char* const kNoAddress = "could not resolve to any address";

Error unresolved(const std::string& host, const boost::system::error_code& ec) {
  return Error("không phân giải được tên máy '" + host + "'", {ec.message()});
}

// The resolver of either protocol; its error keeps the resolver's own words.
template <class Protocol>
asio::awaitable<Result<typename asio::ip::basic_resolver<Protocol>::results_type>> resolve_as(
    const std::string& host, const std::string& port, platform::Clock::TimePoint deadline) {
  asio::ip::basic_resolver<Protocol> resolver(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  typename asio::ip::basic_resolver<Protocol>::results_type results;
  if (deadline == kNoDeadline) {
    std::tie(ec, results) = co_await resolver.async_resolve(host, port, platform::kNoThrow);
  } else {
    const auto left = deadline - platform::steady_now();
    // The lookup reports its errors as values, so a failed one ends the race at once instead of
    // leaving the timer to run out. Whichever side finishes first cancels the other; index 1 means
    // the timer won. Rounding up keeps a last 0.4 ms from becoming a wait of zero.
    auto raced = co_await (resolver.async_resolve(host, port, platform::kNoThrow) ||
                           platform::sleep_for(std::chrono::ceil<std::chrono::milliseconds>(left)));
    if (raced.index() == 1) co_return Error("hết thời gian phân giải tên máy '" + host + "'");
    std::tie(ec, results) = std::get<0>(raced);
  }
  if (ec) co_return unresolved(host, ec);
  // An empty list without an error becomes an error too, so a successful result holds at least one
  // address.
  if (results.empty()) co_return Error(kNoAddress);
  co_return results;
}

}  // namespace

std::string endpoint_text(const tcp::endpoint& endpoint) {
  return text::bracket_ipv6(endpoint.address().to_string()) + ":" + std::to_string(endpoint.port());
}

asio::awaitable<Result<std::vector<tcp::endpoint>>> resolve(std::string host, std::string port,
                                                            platform::Clock::TimePoint deadline) {
  // resolve_as() keeps references to host and port across its waits; both live in this frame,
  // which outlasts it.
  auto results = co_await resolve_as<tcp>(host, port, deadline);
  if (!results) co_return std::move(results).error();
  std::vector<tcp::endpoint> endpoints;
  for (const auto& entry : *results) endpoints.push_back(entry.endpoint());
  co_return endpoints;
}

asio::awaitable<Result<tcp::socket>> dial(std::string host, std::string port, platform::Clock::TimePoint deadline,
                                          std::optional<ProxyUrl> proxy) {
  if (proxy) {
    const auto number = text::parse_decimal_u16(port);
    auto through = dial_via_proxy(*proxy, std::move(host), number.value_or(0), deadline);  // named: the GCC 12 rule
    co_return co_await std::move(through);
  }
  auto resolving = resolve(host, port, deadline);  // named: the GCC 12 rule
  auto endpoints = co_await std::move(resolving);
  if (!endpoints) co_return std::move(endpoints).error();
  co_return co_await connect_in_turn(*endpoints, deadline);
}

asio::awaitable<Result<tcp::socket>> connect_local_tcp(const std::string& target) {
  auto [host, port] = text::split_host_port(target);
  // No time limit of its own: each address gets as long as its connect takes.
  auto dialing = dial(std::move(host), std::move(port), kNoDeadline);  // named: the GCC 12 rule
  co_return co_await std::move(dialing);
}

// `endpoints` is held by reference across the waits, so the caller keeps the vector alive until
// this finishes, as dial() does in its own frame.
asio::awaitable<Result<tcp::socket>> connect_in_turn(const std::vector<tcp::endpoint>& endpoints,
                                                     platform::Clock::TimePoint deadline) {
  // The final error reads endpoints[tried], which needs at least one element.
  if (endpoints.empty()) co_return Error(kNoAddress);
  auto ex = co_await asio::this_coro::executor;
  boost::system::error_code last = asio::error::timed_out;  // when the deadline passed before the first try
  std::size_t tried = 0;
  for (std::size_t i = 0; i < endpoints.size(); ++i) {
    const auto now = platform::steady_now();
    if (now >= deadline) break;
    // Set after the deadline check, so the error names the last address attempted, not one the
    // deadline cut off.
    tried = i;
    tcp::socket socket(ex);
    if (deadline == kNoDeadline) {  // no limit: no timer either
      std::tie(last) = co_await socket.async_connect(endpoints[i], platform::kNoThrow);
    } else {
      // Worked out anew for each address, so time a quick failure leaves over goes to the rest.
      // With 9 s and three addresses the first gets 3 s; if it is refused at once, the second gets
      // about 4.5 s. The last one gets all that remains.
      const auto share =
          std::chrono::ceil<std::chrono::milliseconds>((deadline - now) / static_cast<int>(endpoints.size() - i));
      auto raced = co_await (socket.async_connect(endpoints[i], platform::kNoThrow) || platform::sleep_for(share));
      // A timer win carries no error code, so it is recorded as timed_out; otherwise the inner
      // tuple holds the connect's own code, clear on success.
      last = raced.index() == 1 ? asio::error::timed_out : std::get<0>(std::get<0>(raced));
    }
    if (last) continue;
    // Failing to set the option does not cost the connection.
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    co_return std::move(socket);
  }
  co_return Error("không kết nối được tới " + endpoint_text(endpoints[tried]), {last.message()});
}

asio::awaitable<Result<udp::resolver::results_type>> resolve_local_udp(const std::string& target) {
  const auto [host, port] = text::split_host_port(target);
  co_return co_await resolve_as<udp>(host, port, kNoDeadline);
}

}  // namespace orvantis::net
