/*
 * Runs the server on one thread: it opens the control and admin listeners, prints their addresses,
 * and spawns a session for each accepted client. The listeners, the shared EdgeState and the
 * timers live in run_server's frame, and the coroutines and handlers refer to them there, so that
 * frame has to last until io.run returns. A signal starts the shutdown, which closes listeners and
 * sessions first and stops the loop a little later.
 */
#include "tools/dev-edge/server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include "platform/console.hpp"
#include "tools/dev-edge/admin.hpp"
#include "tools/dev-edge/edge_session.hpp"
#include "tools/dev-edge/text.hpp"
#include "tools/dev-edge/tls.hpp"

namespace orvantis::dev_edge {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;

// Each step runs only if the ones before it succeeded, so ec still holds the first failure when
// the message is built.
Result<tcp::acceptor> listen_on(asio::io_context& io, const std::string& text) {
  auto hp = parse_host_port(text);
  if (!hp) return hp.error();
  tcp::endpoint at(asio::ip::make_address(hp->host), hp->port);
  tcp::acceptor acceptor(io);
  boost::system::error_code ec;
  acceptor.open(at.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(at, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error("cannot listen on " + text + ": " + ec.message());
  return acceptor;
}

// Prints the bound endpoint, not the option text, so that port 0 shows up as the port the kernel
// chose.
std::string address_line(std::string_view what, const tcp::acceptor& acceptor) {
  auto at = acceptor.local_endpoint();
  return std::string(what) + " " + host_port_text(at.address().to_string(), at.port()) + "\n";
}

awaitable<void> accept_clients(EdgeState& state, asio::ssl::context& tls, tcp::acceptor& acceptor) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    // A close can come while a finished accept still waits to be resumed; that one carries no
    // abort error, so the open test is needed to end the loop.
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
    if (ec) continue;
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto session = std::make_shared<EdgeSession>(state, tls, std::move(socket));
    // The coroutine holds the shared_ptr that keeps the session alive; this loop drops its own
    // copy at once.
    asio::co_spawn(acceptor.get_executor(), EdgeSession::run(session), asio::detached);
  }
}

}  // namespace

Status run_server(const Options& options) {
  // TLS comes first, so a bad certificate or key is reported before any port is opened.
  auto tls = make_server_context(options.cert_file, options.key_file, options.cert_out);
  if (!tls) return tls.error();
  asio::io_context io(1);
  auto control = listen_on(io, options.listen);
  if (!control) return control.error();
  auto admin = listen_on(io, options.admin);
  if (!admin) return admin.error();

  EdgeState state(options);
  asio::co_spawn(io, accept_clients(state, **tls, *control), asio::detached);
  asio::co_spawn(io, serve_admin(state, *admin), asio::detached);
  asio::signal_set signals(io, SIGINT, SIGTERM);
  asio::steady_timer grace(io);
  signals.async_wait([&](const boost::system::error_code&, int) {
    // Streams wait inside the sessions, not in io_context queues: close the
    // sessions so those waits end and free their tasks, then stop.
    boost::system::error_code ignored;
    control->close(ignored);
    admin->close(ignored);
    for (auto& s : state.all_sessions()) s->drop();
    // Gives the dropped sessions 300 ms of running loop to unwind. After that io.stop makes io.run
    // return even if some tasks are still waiting.
    grace.expires_after(std::chrono::milliseconds(300));
    grace.async_wait([&](const boost::system::error_code&) { io.stop(); });
  });

  // Both sockets already listen here, so a client that reacts to "ready" can connect before io.run
  // starts; it waits in the backlog.
  console::out(address_line("listening", *control));
  console::out(address_line("admin", *admin));
  console::out("ready\n");
  io.run();
  return {};
}

}  // namespace orvantis::dev_edge
