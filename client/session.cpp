#include "client/session.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <charconv>

#include "client/backoff.hpp"
#include "client/banner.hpp"
#include "client/event_queue.hpp"
#include "client/handshake.hpp"
#include "client/proxy.hpp"
#include "client/session_log.hpp"
#include "client/tls.hpp"
#include "inspector/session_stats.hpp"
#include "platform/connection_loop.hpp"
#include "platform/console.hpp"

namespace orvantis::client {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// What the session loop reacts to; each source is its own task.
struct ShutdownEvent {};
struct TickEvent {};
struct ControlEnded {};
struct InboundEnded {};
using LoopEvent = std::variant<ShutdownEvent, TickEvent, proto::ControlMessage, ControlEnded, mux::Stream, InboundEnded>;
using LoopEvents = EventQueue<LoopEvent>;

// Control frames, in order, until the stream fails or ends.
asio::awaitable<void> read_control(std::unique_ptr<MuxReadAdapter> control, proto::FrameReader reader,
                                   std::shared_ptr<LoopEvents> events) {
  for (;;) {
    auto message = co_await reader.read<proto::ControlMessage>(*control);
    if (!message) break;
    events->push(std::move(*message));
  }
  events->push(ControlEnded{});
}

// Streams the Edge opens, until the driver closes the queue.
asio::awaitable<void> forward_inbound(std::shared_ptr<mux::InboundQueue> inbound, std::shared_ptr<LoopEvents> events) {
  for (;;) {
    auto [ec, stream] = co_await inbound->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    events->push(std::move(stream));
  }
  events->push(InboundEnded{});
}

// The first tick is taken at once without a heartbeat; a late tick delays the
// next one by a full period.
asio::awaitable<void> tick(std::chrono::seconds period, Signal stop, std::shared_ptr<LoopEvents> events) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(period);
    auto fired = co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) || stop.wait());
    if (fired.index() == 1) co_return;
    events->push(TickEvent{});
  }
}

asio::awaitable<void> watch_shutdown(Signal shutdown, Signal stop, std::shared_ptr<LoopEvents> events) {
  auto which = co_await (shutdown.wait() || stop.wait());
  if (which.index() == 0) events->push(ShutdownEvent{});
}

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
                   if (!result) session_log().debug("inbound data stream closed", {{"error", result.error().full_text()}});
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

asio::awaitable<SessionOutcome> run_loop(Connection& conn, const SessionOptions& options) {
  auto ex = co_await asio::this_coro::executor;
  auto events = std::make_shared<LoopEvents>(ex);
  asio::co_spawn(ex, read_control(std::move(conn.control), std::move(conn.reader), events), asio::detached);
  asio::co_spawn(ex, forward_inbound(conn.queues.inbound, events), asio::detached);
  asio::co_spawn(ex, tick(conn.heartbeat, conn.stop, events), asio::detached);
  asio::co_spawn(ex, watch_shutdown(options.shutdown, conn.stop, events), asio::detached);

  SessionOutcome outcome = SessionOutcome::reconnect();
  for (bool running = true; running;) {
    LoopEvent event = co_await events->pop();
    if (std::holds_alternative<ShutdownEvent>(event)) {
      outcome = SessionOutcome::shutdown();
      running = false;
    } else if (std::holds_alternative<TickEvent>(event)) {
      const proto::ControlMessage beat{proto::Heartbeat{unix_millis()}};
      auto sent = co_await write_mux_frame(conn.control_writer, beat);
      running = sent.ok();
    } else if (auto* message = std::get_if<proto::ControlMessage>(&event)) {
      if (auto end = handle_message(*message, *conn.routes, options.stats.get())) {
        outcome = *end;
        running = false;
      }
    } else if (auto* stream = std::get_if<mux::Stream>(&event)) {
      start_stream_task(ex, std::move(*stream), conn.routes, options);
    } else {
      running = false;  // the control stream or the connection ended
    }
  }
  // Ends the driver, the connection and every helper task of this connection.
  conn.stop.raise();
  if (options.stats) options.stats->disconnected();
  co_return outcome;
}

std::string seconds_text(std::chrono::milliseconds wait) {
  const float secs = static_cast<float>(wait.count()) / 1000.0f;
  char buffer[32];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, secs);
  return ec == std::errc{} ? std::string(buffer, end) : std::to_string(secs);
}

}  // namespace

SessionClock SessionClock::real() {
  return {[] { return std::chrono::steady_clock::now(); },
          [](std::chrono::milliseconds d) -> asio::awaitable<void> {
            asio::steady_timer timer(co_await asio::this_coro::executor, d);
            co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
          }};
}

asio::awaitable<SessionOutcome> connect_once(const SessionOptions& options, asio::ssl::context& tls) {
  auto result = co_await handshake(options, tls);
  if (auto* outcome = std::get_if<SessionOutcome>(&result)) co_return std::move(*outcome);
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

asio::awaitable<Status> run_session(SessionOptions options, SessionClock clock) {
  if (auto too_large = hello_too_large(options)) co_return std::move(*too_large);
  auto tls = build_tls_config(options.insecure_dev_tls);
  if (!tls) co_return tls.error();
  Backoff backoff;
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
