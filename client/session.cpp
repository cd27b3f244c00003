#include "client/session.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <charconv>

#include "client/backoff.hpp"
#include "client/banner.hpp"
#include "client/handshake.hpp"
#include "client/proxy.hpp"
#include "client/session_log.hpp"
#include "client/tls.hpp"
#include "inspector/session_stats.hpp"
#include "platform/connection_loop.hpp"
#include "platform/console.hpp"
#include "platform/resident.hpp"
#include "platform/no_throw.hpp"

namespace orvantis::client {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

std::uint64_t unix_millis() {
  using namespace std::chrono;
  return static_cast<std::uint64_t>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

void start_stream_task(const asio::any_io_executor& ex, mux::Stream stream, std::shared_ptr<RouteTable> routes,
                       const SessionOptions& options) {
  // A strand per stream: its two copy directions share one local socket.
  asio::co_spawn(platform::make_task_strand(ex),
                 handle_inbound_stream(std::move(stream), std::move(routes), options.recorder, options.stats),
                 [](std::exception_ptr, Status result) {
                   if (!result)
                     session_log().debug("inbound data stream closed", {{"error", result.error().full_text()}});
                 });
}

// What a control message means for the loop: nothing, or the end with an outcome.
std::optional<SessionOutcome> handle_message(const proto::ControlMessage& message, RouteTable& routes,
                                             inspector::SessionStats* stats) {
  if (std::holds_alternative<proto::HeartbeatAck>(message)) {
    session_log().debug("received heartbeat ack from edge");
    if (stats) stats->heartbeat_acknowledged();
  } else if (const auto* policy = std::get_if<proto::PolicyUpdate>(&message)) {
    routes.apply_policy(policy->tunnel_id, policy->speed_limit_bps, policy->auth_mode);
    if (stats) stats->apply_policy(policy->tunnel_id, policy->speed_limit_bps, policy->suspended, policy->auth_mode);
    console::out(policy_line(*policy));
  } else if (const auto* drain = std::get_if<proto::DrainReconnect>(&message)) {
    session_log().info("edge requested graceful drain reconnect",
                       {{"retry_after_secs", std::to_string(drain->retry_after_secs)}});
    return SessionOutcome::reconnect(std::chrono::seconds(drain->retry_after_secs));
  }
  return std::nullopt;  // everything else is discarded
}

asio::awaitable<bool> send_heartbeat(mux::Stream& writer) {
  const proto::ControlMessage beat{proto::Heartbeat{unix_millis()}};
  auto sent = co_await write_mux_frame(writer, beat);
  co_return sent.ok();
}

// Streams the Edge opens, each to a task of its own, until the connection ends.
// Cancelled with the loop's other waits, it takes no stream it does not start.
asio::awaitable<SessionOutcome> accept_streams(Connection& conn, const SessionOptions& options) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto stream = co_await conn.session.accept();
    if (!stream) {
      session_log().debug("connection ended", {{"error", stream.error().full_text()}});
      co_return SessionOutcome::reconnect();
    }
    start_stream_task(ex, std::move(*stream), conn.routes, options);
  }
}

// The connection's one loop: the first of a control message, the end of the
// stream acceptor, the heartbeat timer and the shutdown signal, in turn. The
// losers of each round keep what they had (a partly read frame, a stream not
// yet taken) for the next round; leaving the loop closes the connection. New
// streams do not end a round, so a burst of visitors costs no re-arming.
asio::awaitable<SessionOutcome> run_loop(Connection& conn, const SessionOptions& options) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer beat(ex);
  beat.expires_after(conn.heartbeat);  // a late tick delays the next one by a full period
  std::optional<SessionOutcome> outcome;
  while (!outcome) {
    auto event = co_await (conn.reader.read<proto::ControlMessage>(*conn.control) || accept_streams(conn, options) ||
                           beat.async_wait(platform::kNoThrow) || options.shutdown.wait());
    if (auto* message = std::get_if<0>(&event)) {
      if (*message) {
        outcome = handle_message(**message, *conn.routes, options.stats.get());
      } else {  // a failed or finished control stream ends the connection
        session_log().debug("control stream ended",
                            {{"error", failure_text(conn, proto::to_string(message->error()))}});
        outcome = SessionOutcome::reconnect();
      }
    } else if (auto* ended = std::get_if<1>(&event)) {
      outcome = std::move(*ended);
    } else if (event.index() == 2) {
      beat.expires_after(conn.heartbeat);
      if (!co_await send_heartbeat(conn.control_writer)) outcome = SessionOutcome::reconnect();
    } else {
      outcome = SessionOutcome::shutdown();
    }
  }
  conn.session.close();  // the stream tasks see the connection gone
  if (options.stats) options.stats->disconnected();
  co_return *outcome;
}

std::string seconds_text(std::chrono::milliseconds wait) {
  const float secs = static_cast<float>(wait.count()) / 1000.0f;
  char buffer[32];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, secs);
  return ec == std::errc{} ? std::string(buffer, end) : std::to_string(secs);
}

}  // namespace

asio::awaitable<SessionOutcome> connect_once(const SessionOptions& options, asio::ssl::context& tls) {
  auto result = co_await handshake(options, tls);
  if (auto* outcome = std::get_if<SessionOutcome>(&result)) co_return std::move(*outcome);
  // Connected: what start-up and the handshake faulted in need not stay.
  platform::release_file_pages();
  co_return co_await run_loop(std::get<Connection>(result), options);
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
  if (auto too_large = hello_too_large(options)) co_return std::move(*too_large);
  auto tls = build_tls_config(options.insecure_dev_tls);
  if (!tls) co_return tls.error();
  Backoff backoff = session_backoff();
  for (;;) {
    const auto started = clock.now();
    SessionOutcome outcome = co_await connect_on_its_loop(options, **tls);
    if (outcome.kind == SessionOutcome::Kind::ShutdownRequested) co_return Status{};
    if (outcome.kind == SessionOutcome::Kind::Fatal) co_return *outcome.error;
    const auto lasted = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - started);
    const auto wait = backoff.next_wait(lasted, outcome.delay);
    session_log().warn("mất kết nối tới Edge; tự động kết nối lại",
                       {{"edge", options.edge_addr}, {"retry_in_secs", seconds_text(wait)}});
    auto raced = co_await (clock.sleep(wait) || options.shutdown.wait());
    if (raced.index() == 1 || options.shutdown.raised()) co_return Status{};
    backoff.waited();
  }
}

}  // namespace orvantis::client
