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
#include "client/handshake.hpp"
#include "client/proxy.hpp"
#include "client/session_log.hpp"
#include "client/tls.hpp"
#include "platform/console.hpp"

namespace orvantis::client {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using MessageQueue = asio::experimental::concurrent_channel<void(boost::system::error_code, proto::ControlMessage)>;

// Reads control frames into a queue so that the loop's "first of" waits never
// interrupt a frame half way; the queue closes when the stream fails or ends.
asio::awaitable<void> read_control(std::unique_ptr<MuxReadAdapter> control, proto::FrameReader reader,
                                   std::shared_ptr<MessageQueue> queue) {
  for (;;) {
    auto message = co_await reader.read<proto::ControlMessage>(*control);
    if (!message) break;
    auto [ec] = co_await queue->async_send(boost::system::error_code{}, std::move(*message),
                                           asio::as_tuple(asio::use_awaitable));
    if (ec) break;
  }
  queue->close();
}

std::uint64_t unix_millis() {
  using namespace std::chrono;
  return static_cast<std::uint64_t>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

void start_stream_task(const asio::any_io_executor& ex, mux::Stream stream, std::shared_ptr<RouteTable> routes,
                       std::shared_ptr<inspector::InspectorStore> recorder) {
  // A strand per stream: its two copy directions share one local socket.
  asio::co_spawn(asio::make_strand(ex), handle_inbound_stream(std::move(stream), std::move(routes), std::move(recorder)),
                 [](std::exception_ptr, Status result) {
                   if (!result) session_log().debug("inbound data stream closed", {{"error", result.error().full_text()}});
                 });
}

// What a control message means for the loop: nothing, or the end with an outcome.
std::optional<SessionOutcome> handle_message(const proto::ControlMessage& message, RouteTable& routes) {
  if (std::holds_alternative<proto::HeartbeatAck>(message)) {
    session_log().debug("received heartbeat ack from edge");
  } else if (const auto* policy = std::get_if<proto::PolicyUpdate>(&message)) {
    routes.apply_policy(policy->tunnel_id, policy->speed_limit_bps, policy->auth_mode);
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
  auto messages = std::make_shared<MessageQueue>(ex, 8);
  asio::co_spawn(ex, read_control(std::move(conn.control), std::move(conn.reader), messages), asio::detached);

  asio::steady_timer heartbeat(ex);
  auto next_beat = std::chrono::steady_clock::now() + conn.heartbeat;
  mux::Stream writer = conn.control_writer;
  SessionOutcome outcome = SessionOutcome::reconnect();
  for (;;) {
    heartbeat.expires_at(next_beat);
    auto event = co_await (options.shutdown.wait() || heartbeat.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                           messages->async_receive(asio::as_tuple(asio::use_awaitable)) ||
                           conn.queues.inbound->async_receive(asio::as_tuple(asio::use_awaitable)));
    if (event.index() == 0) {
      outcome = SessionOutcome::shutdown();
      break;
    }
    if (event.index() == 1) {
      const proto::ControlMessage beat{proto::Heartbeat{unix_millis()}};
      auto sent = co_await write_mux_frame(writer, beat);
      if (!sent) break;
      next_beat = std::chrono::steady_clock::now() + conn.heartbeat;  // late ticks delay the next one
      continue;
    }
    if (event.index() == 2) {
      auto& [ec, message] = std::get<2>(event);
      if (ec) break;
      if (auto end = handle_message(message, *conn.routes)) {
        outcome = *end;
        break;
      }
      continue;
    }
    auto& [ec, stream] = std::get<3>(event);
    if (ec) break;
    start_stream_task(ex, std::move(stream), conn.routes, options.recorder);
  }
  conn.stop.raise();
  messages->close();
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

asio::awaitable<Status> run_session(SessionOptions options, SessionClock clock) {
  auto tls = build_tls_config(options.insecure_dev_tls);
  if (!tls) co_return tls.error();
  Backoff backoff;
  for (;;) {
    const auto started = clock.now();
    SessionOutcome outcome = co_await connect_once(options, **tls);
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
