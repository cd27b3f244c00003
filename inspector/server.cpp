#include "inspector/server.hpp"

#include <atomic>
#include <chrono>
#include <string_view>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "inspector/routes.hpp"
#include "platform/spawn.hpp"
#include "platform/clock.hpp"
#include "platform/console.hpp"
#include "platform/no_throw.hpp"

namespace orvantis::inspector {
namespace asio = boost::asio;
using platform::sleep_for;
namespace http = boost::beast::http;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

struct InspectorServer::State {
  State(asio::any_io_executor ex, std::shared_ptr<InspectorStore> s, Signal sd, std::shared_ptr<SessionStats> st,
        ServerLimits l)
      : executor(std::move(ex)), strand(asio::make_strand(executor)), acceptor(strand), store(std::move(s)),
        stats(std::move(st)), shutdown(std::move(sd)), limits(l) {}

  asio::any_io_executor executor;
  asio::strand<asio::any_io_executor> strand;  // the acceptor's
  tcp::acceptor acceptor;
  std::shared_ptr<InspectorStore> store;
  std::shared_ptr<SessionStats> stats;  // absent without a session
  Signal shutdown;
  Signal stopped;  // raised by stop() or once shutdown is raised
  std::uint16_t port = 0;
  ServerLimits limits;
  bool api_only = false;
  std::atomic<std::size_t> connections{0};
};

namespace {

using platform::kNoThrow;

boost::system::error_code listen(tcp::acceptor& acceptor, std::uint16_t port) {
  boost::system::error_code ec;
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return ec;
#ifndef _WIN32
  // Lets a restarted program take the port out of TIME_WAIT. Not on Windows,
  // where the option would let two programs share a listening port.
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
#endif
  acceptor.bind(endpoint, ec);
  if (ec) return ec;
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  return ec;
}

bool is_parse_error(const boost::system::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_target).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

// Counts a served connection for as long as it lives.
struct ConnectionSlot {
  std::shared_ptr<InspectorServer::State> state;
  ~ConnectionSlot() { --state->connections; }
};

// Waits for the first bytes of the next request, at most the idle time; false
// when none came, the peer left, or the server stops. `pipelined` counts the
// requests in a row that were already here, which a client that sends many
// and reads no answer would otherwise keep coming.
asio::awaitable<bool> await_request(tcp::socket& socket, boost::beast::flat_buffer& buffer,
                                    const InspectorServer::State& state, std::size_t& pipelined) {
  if (buffer.size() > 0) co_return ++pipelined <= state.limits.max_pipelined;
  pipelined = 0;
  auto space = buffer.prepare(4096);
  auto got = co_await (socket.async_read_some(space, kNoThrow) || sleep_for(state.limits.idle_timeout) ||
                       state.stopped.wait());
  if (got.index() != 0) co_return false;
  auto [ec, n] = std::get<0>(got);
  buffer.commit(n);
  co_return !ec && n > 0;
}

// Writes one answer, at most the write time; false when it did not all go.
// A deadline closes the socket rather than racing the write with `||`: Beast's
// composed write leaves a cancellation handler behind that the race would call.
asio::awaitable<bool> write_answer(tcp::socket& socket, Response& response, const InspectorServer::State& state) {
  asio::steady_timer deadline(  // time-check: allow (a callback deadline: see above)
      socket.get_executor(), state.limits.write_timeout);
  deadline.async_wait([&socket](boost::system::error_code ec) {
    if (ec) return;  // the write ended first
    boost::system::error_code ignored;
    socket.close(ignored);
  });
  auto [ec, written] = co_await http::async_write(socket, response, kNoThrow);
  deadline.cancel();
  co_return !ec;
}

asio::awaitable<void> serve(tcp::socket socket, std::shared_ptr<InspectorServer::State> state) {
  ConnectionSlot slot{state};
  boost::beast::flat_buffer buffer;
  std::size_t pipelined = 0;
  for (;;) {
    // Racing the reads against the stop closes idle keep-alive connections
    // (a browser keeps one open) instead of waiting for them; the time-outs
    // keep a local process from holding connections (and files) for ever.
    if (!co_await await_request(socket, buffer, *state, pipelined)) break;
    Request request;
    auto first = co_await (http::async_read(socket, buffer, request, kNoThrow) ||
                           sleep_for(state->limits.head_timeout) || state->stopped.wait());
    if (first.index() != 0) break;
    auto [ec, size] = std::get<0>(first);
    if (ec) {
      if (is_parse_error(ec)) {
        Response response = bad_request();
        co_await write_answer(socket, response, *state);
      }
      break;
    }
    const Served served{state->store, state->stats, state->port, state->stopped, state->api_only};
    Response response = co_await respond(request, served);
    if (!co_await write_answer(socket, response, *state) || !response.keep_alive()) break;
  }
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> accept_loop(std::shared_ptr<InspectorServer::State> state) {
  for (;;) {
    auto [ec, socket] = co_await state->acceptor.async_accept(asio::make_strand(state->executor), kNoThrow);
    if (!state->acceptor.is_open()) break;
    if (ec) {
      // The client gave up before being accepted, or we ran out of files:
      // pause briefly so a persistent failure does not spin a core.
      co_await platform::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    // Over the cap, the connection is closed at once: one local process must
    // not take every file the tunnels need.
    if (state->connections.load() >= state->limits.max_connections) continue;
    ++state->connections;
    auto executor = socket.get_executor();
    // A failure inside one connection ends only that connection.
    asio::co_spawn(executor, serve(std::move(socket), state), platform::log_task_failure("inspector connection"));
  }
}

asio::awaitable<void> close_on_stop(std::shared_ptr<InspectorServer::State> state) {
  co_await (state->shutdown.wait() || state->stopped.wait());
  state->stopped.raise();
  boost::system::error_code ignored;
  state->acceptor.close(ignored);
}

}  // namespace

std::uint16_t InspectorServer::port() const { return state_->port; }

std::string InspectorServer::url() const { return "http://127.0.0.1:" + std::to_string(port()); }

void InspectorServer::stop() { state_->stopped.raise(); }

namespace {

std::optional<InspectorServer> start(const asio::any_io_executor& executor, std::uint16_t port,
                                     std::shared_ptr<InspectorStore> store, const Signal& shutdown,
                                     std::shared_ptr<SessionStats> stats, ServerLimits limits, bool api_only) {
  auto state = std::make_shared<InspectorServer::State>(executor, std::move(store), shutdown, std::move(stats), limits);
  state->api_only = api_only;
  if (auto ec = listen(state->acceptor, port)) {
    const std::string what = api_only ? "API" : "Inspector";
    console::err("[Orvantis] Không mở được " + what + " trên cổng " + std::to_string(port) + " (" + ec.message() +
                 "); tiếp tục không có " + what + ".\n");
    return std::nullopt;
  }
  state->port = state->acceptor.local_endpoint().port();
  asio::co_spawn(state->strand, accept_loop(state), platform::log_task_failure("inspector accept loop"));
  asio::co_spawn(state->strand, close_on_stop(state), platform::log_task_failure("inspector stop"));
  return InspectorServer(std::move(state));
}

}  // namespace

std::optional<InspectorServer> start_inspector(const asio::any_io_executor& executor, std::uint16_t port,
                                               std::shared_ptr<InspectorStore> store, const Signal& shutdown,
                                               std::shared_ptr<SessionStats> stats, ServerLimits limits) {
  return start(executor, port, std::move(store), shutdown, std::move(stats), limits, false);
}

std::optional<InspectorServer> start_api_server(const asio::any_io_executor& executor, std::uint16_t port,
                                                const Signal& shutdown, std::shared_ptr<SessionStats> stats,
                                                ServerLimits limits) {
  // An empty store: /metrics then reports no recorded requests and no held bytes.
  return start(executor, port, std::make_shared<InspectorStore>(), shutdown, std::move(stats), limits, true);
}

}  // namespace orvantis::inspector
