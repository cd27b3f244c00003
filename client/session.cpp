#include "client/session.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <charconv>

#include "client/backoff.hpp"
#include "client/handshake.hpp"
#include "client/session_loop.hpp"
#include "client/hello.hpp"
#include "client/session_log.hpp"
#include "inspector/session_stats.hpp"
#include "net/tls_client.hpp"
#include "platform/connection_loop.hpp"
#include "platform/resident.hpp"

namespace orvantis::client {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// to_chars picks the shortest text that reads back as the same float: 1500 ms gives "1.5" and 2000
// ms gives "2".
std::string seconds_text(std::chrono::milliseconds wait) {
  const float secs = static_cast<float>(wait.count()) / 1000.0f;
  char buffer[32];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, secs);
  return ec == std::errc{} ? std::string(buffer, end) : std::to_string(secs);
}

}  // namespace

asio::awaitable<SessionOutcome> connect_once(const SessionOptions& options, asio::ssl::context& tls) {
  auto result = co_await handshake(options, tls);
  if (auto* outcome = std::get_if<SessionOutcome>(&result)) {
    if (options.stats && outcome->kind != SessionOutcome::Kind::ShutdownRequested) options.stats->attempt_failed();
    co_return std::move(*outcome);
  }
  // Connected: what start-up and the handshake faulted in need not stay.
  platform::release_file_pages();
  Connection conn = std::move(std::get<Connection>(result));
  conn.tls = &tls;
  SessionOptions current = options;
  for (;;) {  // a reload may hand the session over to a new connection
    SessionOutcome outcome = co_await run_loop(conn, current);
    if (outcome.kind != SessionOutcome::Kind::Replaced) co_return outcome;
    conn = std::move(outcome.handover->conn);
    current = std::move(outcome.handover->options);
  }
}

namespace {

// The connection and every task it starts run on the runtime's connection loop
// when there is one; the waits between attempts stay with the caller.
asio::awaitable<SessionOutcome> connect_on_its_loop(const SessionOptions& options, asio::ssl::context& tls) {
  const auto loop = platform::connection_loop();
  if (!loop) co_return co_await connect_once(options, tls);
  auto attempt = connect_once(options, tls);  // named: GCC 12 mishandles temporaries in co_await
  co_return co_await asio::co_spawn(*loop, std::move(attempt), asio::use_awaitable);
}

}  // namespace

asio::awaitable<Status> run_session(SessionOptions options, platform::Clock clock) {
  if (auto too_large = hello_too_large(options.token, options.requests)) co_return std::move(*too_large);
  auto tls = net::build_tls_config(options.edge.insecure_dev_tls);
  if (!tls) co_return tls.error();
  Backoff backoff = session_backoff();
  for (;;) {
    if (options.updates) {  // a reconnect asks for the tunnels as last reloaded
      options.updates_seen = options.updates->version();
      const auto latest = options.updates->get();
      options.requests = latest->requests;
      options.origins = latest->origins;
    }
    const auto started = clock.now();
    SessionOutcome outcome = co_await connect_on_its_loop(options, **tls);
    if (outcome.kind == SessionOutcome::Kind::ShutdownRequested) co_return Status{};
    if (outcome.kind == SessionOutcome::Kind::Fatal) co_return *outcome.error;
    const auto lasted = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - started);
    const auto wait = backoff.next_wait(lasted, outcome.delay);
    session_log().warn("mất kết nối tới Edge; tự động kết nối lại", {{"edge", options.edge.edge_addr},
                                                                     {"retry_in_secs", seconds_text(wait)},
                                                                     {"reason", outcome.error->full_text()}});
    auto raced = co_await (clock.sleep(wait) || options.shutdown.wait());
    if (raced.index() == 1 || options.shutdown.raised()) co_return Status{};
    backoff.waited();
  }
}

}  // namespace orvantis::client
