#include "client/session_loop.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "client/banner.hpp"
#include "client/handshake.hpp"
#include "client/proxy.hpp"
#include "client/session_log.hpp"
#include "inspector/session_stats.hpp"
#include "platform/spawn.hpp"
#include "platform/clock.hpp"
#include "platform/connection_loop.hpp"
#include "platform/console.hpp"

namespace orvantis::client {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

void start_stream_task(const asio::any_io_executor& ex, mux::Stream stream, const Connection& conn,
                       const SessionOptions& options) {
  // A task's two copy directions share one local socket: a strand keeps them in turn.
  // The task holds the connection's count of streams in flight while it runs.
  auto task = serve_inbound_stream(std::move(stream), conn.routes, options.recorder, options.stats,
                                   conn.in_flight->enter(), conn.slots);
  asio::co_spawn(platform::make_task_strand(ex), std::move(task), platform::log_task_failure("inbound stream"));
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
    print_policy(*policy);
  } else if (const auto* drain = std::get_if<proto::DrainReconnect>(&message)) {
    session_log().info("edge requested graceful drain reconnect",
                       {{"retry_after_secs", std::to_string(drain->retry_after_secs)}});
    return SessionOutcome::reconnect(Error("Edge yêu cầu kết nối lại (drain)"),
                                     std::chrono::seconds(drain->retry_after_secs));
  }
  return std::nullopt;  // everything else is discarded
}

inspector::LinkFigures link_figures(const mux::Session& session) {
  inspector::LinkFigures figures;
  if (auto rtt = session.rtt()) figures.rtt_secs = std::chrono::duration<double>(*rtt).count();
  figures.window_waits = session.window_waits();
  return figures;
}

// Lets the stats read the connection's multiplexer while the loop holds it,
// however the loop ends.
class LinkWatch {
 public:
  LinkWatch(inspector::SessionStats* stats, const mux::Session& session) : stats_(stats) {
    if (stats_) stats_->link_opened([&session] { return link_figures(session); });
  }
  ~LinkWatch() {
    if (stats_) stats_->link_closed();
  }
  LinkWatch(const LinkWatch&) = delete;
  LinkWatch& operator=(const LinkWatch&) = delete;

 private:
  inspector::SessionStats* stats_;
};

asio::awaitable<Status> send_heartbeat(mux::Stream& writer) {
  const proto::ControlMessage beat{proto::Heartbeat{platform::unix_millis()}};
  auto sent = co_await write_mux_frame(writer, beat);
  if (!sent) co_return proto::to_error(sent.error());
  co_return Status{};
}

// Streams the Edge opens, each to a task of its own, until the connection ends.
// Cancelled with the loop's other waits, it takes no stream it does not start.
asio::awaitable<SessionOutcome> accept_streams(Connection& conn, const SessionOptions& options) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto stream = co_await conn.session.accept();
    if (!stream) co_return SessionOutcome::reconnect(stream.error().context("kết nối Yamux tới Edge đã đóng"));
    // A visitor who comes once the stop has begun is turned away, even before
    // this loop has seen the signal and the GoAway is out.
    if (options.shutdown.raised()) {
      stream->reset();
      continue;
    }
    start_stream_task(ex, std::move(*stream), conn, options);
  }
}

// The wait until the next heartbeat is due (none when it is late).
std::chrono::milliseconds until(platform::Clock::TimePoint due) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - platform::steady_now());
  return std::max(left, std::chrono::milliseconds(0));
}

// Every Yamux peer answers pings, whatever its control protocol does: an Edge
// whose process hangs (its kernel still taking our bytes) or a route that
// drops everything is noticed within one period plus the time-out (30 s).
constexpr std::chrono::seconds kPingEvery{20};
constexpr std::chrono::seconds kPingTimeout{10};

// Pings the Edge each period until `ended`; a ping left unanswered for the
// time-out closes the connection and says why in `silent`.
asio::awaitable<void> watch_liveness(Connection& conn, const Signal& ended, std::optional<Error>& silent) {
  using namespace asio::experimental::awaitable_operators;
  for (;;) {
    auto rest = co_await (platform::sleep_for(kPingEvery) || ended.wait());
    if (rest.index() == 1) co_return;
    auto answer = co_await (conn.session.ping() || platform::sleep_for(kPingTimeout) || ended.wait());
    if (answer.index() == 2) co_return;
    if (answer.index() == 1) {
      silent = Error("Edge không trả lời ping Yamux trong " + std::to_string(kPingTimeout.count()) + " giây");
      conn.session.close();
      co_return;
    }
    if (!std::get<0>(answer)) co_return;  // the connection has ended: the loop says why
  }
}

// Streams the Edge opened after (or just before) the GoAway: visitors that
// came too late, turned away at once.
asio::awaitable<void> refuse_streams(mux::Session session) {
  for (;;) {
    auto stream = co_await session.accept();
    if (!stream) co_return;
    stream->reset();
  }
}

// A graceful stop: the Edge opens no new streams (visitors are refused) and
// those in flight may finish, until the drain time-out, a second interrupt
// or the connection's end.
asio::awaitable<void> drain(Connection& conn, const SessionOptions& options) {
  conn.session.go_away();
  if (conn.in_flight->count() > 0)
    session_log().info("waiting for streams in flight", {{"streams", std::to_string(conn.in_flight->count())}});
  co_await (conn.in_flight->idle() || platform::sleep_for(options.drain_timeout) || options.hurry.wait() ||
            conn.session.wait_closed() || refuse_streams(conn.session));
}

// The next change of the command's tunnels; never without updates.
asio::awaitable<std::shared_ptr<const TunnelSet>> next_tunnels(const SessionOptions& options, std::uint64_t& seen) {
  if (!options.updates) {
    const Signal never;
    co_await never.wait();
  }
  seen = co_await options.updates->changed_since(seen);
  co_return options.updates->get();
}

// A new connection with the reloaded requests; nothing (the old one stays) when it fails.
asio::awaitable<std::shared_ptr<Handover>> replacement(const Connection& conn, const SessionOptions& options,
                                                       const TunnelSet& tunnels, std::uint64_t version) {
  SessionOptions next = options;
  next.requests = tunnels.requests;
  next.origins = tunnels.origins;
  next.updates_seen = version;
  if (options.stats) options.stats->expect_handover(true);
  auto result = co_await handshake(next, *conn.tls);
  auto* fresh = std::get_if<Connection>(&result);
  if (!fresh) {
    if (options.stats) options.stats->expect_handover(false);
    session_log().warn("không mở được kết nối mới cho các tunnel đã tải lại; giữ kết nối cũ");
    co_return nullptr;
  }
  fresh->tls = conn.tls;
  co_return std::make_shared<Handover>(Handover{std::move(*fresh), std::move(next)});
}

// The old connection of a reload: no new streams, and closed once those in
// flight are done or the drain time-out has passed.
void retire(const asio::any_io_executor& ex, Connection& conn, const SessionOptions& options) {
  conn.session.go_away();
  auto wait = [](mux::Session session, std::shared_ptr<InFlight> in_flight,
                 std::chrono::milliseconds limit) -> asio::awaitable<void> {
    co_await (in_flight->idle() || platform::sleep_for(limit) || session.wait_closed() || refuse_streams(session));
    session.close();
  };
  asio::co_spawn(ex, wait(conn.session, conn.in_flight, options.drain_timeout),
                 platform::log_task_failure("retired connection"));
}

// A reload's tunnels: new origins apply to the connection's next streams; new
// requests move to a new connection (the outcome), once it is up.
asio::awaitable<std::optional<SessionOutcome>> apply_tunnels(Connection& conn, const SessionOptions& options,
                                                             const TunnelSet& tunnels, std::uint64_t version) {
  if (tunnels.requests == options.requests) {
    conn.routes->replace_origins(tunnels.origins);
    if (options.stats) options.stats->replace_origins(tunnels.origins);
    co_return std::nullopt;
  }
  auto next = co_await replacement(conn, options, tunnels, version);
  if (!next) co_return std::nullopt;
  co_return SessionOutcome::replaced(std::move(next));
}

// After a sign of a new network (another address, a route, a wake from sleep)
// the old connection may be dead without a word: a ping unanswered this long
// closes it, and the session connects again at once.
constexpr std::chrono::seconds kNetworkPingTimeout{2};

asio::awaitable<void> watch_network(Connection& conn, const Signal& ended, std::optional<Error>& lost,
                                    const SessionOptions& options) {
  using namespace asio::experimental::awaitable_operators;
  if (!options.network) co_return;
  std::uint64_t seen = options.network->version();
  for (;;) {
    auto changed = co_await (options.network->changed_since(seen) || ended.wait());
    if (changed.index() == 1) co_return;
    session_log().info("network changed; pinging the Edge");
    auto answer = co_await (conn.session.ping() || platform::sleep_for(kNetworkPingTimeout) || ended.wait());
    if (answer.index() == 2) co_return;
    if (answer.index() == 1) {
      lost = Error("mạng đã thay đổi và Edge không trả lời ping Yamux trong " +
                   std::to_string(kNetworkPingTimeout.count()) + " giây");
      conn.session.close();
      co_return;
    }
    if (!std::get<0>(answer)) co_return;  // the connection has ended: the loop says why
    seen = options.network->version();    // what changed during the ping is answered by it
  }
}

// Looks at the visitors' streams each period until `ended`.
asio::awaitable<void> sweep_streams(StreamSlots& slots, const Signal& ended) {
  for (;;) {
    auto rest = co_await (platform::sleep_for(kSweepEvery) || ended.wait());
    if (rest.index() == 1) co_return;
    slots.sweep();
  }
}

}  // namespace

asio::awaitable<SessionOutcome> serve_connection(Connection& conn, const SessionOptions& options);

// The connection's loop, with its liveness and its visitors' streams watched
// beside it: a silent Edge ends the connection as a reconnect that says so.
asio::awaitable<SessionOutcome> run_loop(Connection& conn, const SessionOptions& options) {
  using namespace asio::experimental::awaitable_operators;
  Signal ended;
  std::optional<Error> silent, lost;
  auto loop = [&]() -> asio::awaitable<SessionOutcome> {
    SessionOutcome outcome = co_await serve_connection(conn, options);
    ended.raise();
    co_return outcome;
  };
  conn.slots = std::make_shared<StreamSlots>([&conn] { return conn.session.stream_count(); }, options.stats.get());
  SessionOutcome outcome = co_await (loop() && watch_liveness(conn, ended, silent) &&
                                     watch_network(conn, ended, lost, options) && sweep_streams(*conn.slots, ended));
  conn.slots->connection_ended();
  if (silent && outcome.kind == SessionOutcome::Kind::Reconnect) outcome = SessionOutcome::reconnect(*silent);
  // A new network: no back-off before the next attempt.
  if (lost && outcome.kind == SessionOutcome::Kind::Reconnect)
    outcome = SessionOutcome::reconnect(*lost, std::chrono::milliseconds(0));
  co_return outcome;
}

// The connection's one loop: the first of a control message, the end of the
// stream acceptor, the heartbeat and the shutdown signal, in turn. The losers
// of each round keep what they had (a partly read frame, a stream not yet
// taken) for the next round; leaving the loop closes the connection. New
// streams do not end a round, so a burst of visitors costs no re-arming.
asio::awaitable<SessionOutcome> serve_connection(Connection& conn, const SessionOptions& options) {
  const LinkWatch watch(options.stats.get(), conn.session);
  auto next_beat = platform::steady_now() + conn.heartbeat;
  std::uint64_t seen = options.updates_seen;
  std::optional<SessionOutcome> outcome;
  while (!outcome) {
    auto event =
        co_await (conn.reader.read<proto::ControlMessage>(*conn.control) || accept_streams(conn, options) ||
                  platform::sleep_for(until(next_beat)) || options.shutdown.wait() || next_tunnels(options, seen));
    if (auto* message = std::get_if<0>(&event)) {
      if (*message) {
        outcome = handle_message(**message, *conn.routes, options.stats.get());
      } else {  // a failed or finished control stream ends the connection
        const Error why = conn.failure(proto::to_error(message->error()));
        outcome = SessionOutcome::reconnect(why.context("luồng điều khiển đã đóng"));
      }
    } else if (auto* ended = std::get_if<1>(&event)) {
      outcome = std::move(*ended);
    } else if (event.index() == 2) {
      next_beat = platform::steady_now() + conn.heartbeat;  // a late tick delays the next one by a full period
      if (auto sent = co_await send_heartbeat(conn.control_writer); !sent)
        outcome = SessionOutcome::reconnect(conn.failure(sent.error()).context("không gửi được heartbeat"));
    } else if (event.index() == 3) {
      outcome = SessionOutcome::shutdown();
      co_await drain(conn, options);
    } else {
      const auto tunnels = std::get<4>(std::move(event));
      outcome = co_await apply_tunnels(conn, options, *tunnels, seen);
    }
  }
  if (outcome->kind == SessionOutcome::Kind::Replaced) {
    const auto ex = co_await asio::this_coro::executor;
    retire(ex, conn, options);
    co_return *outcome;
  }
  conn.session.close();  // the stream tasks see the connection gone
  if (options.stats) options.stats->disconnected();
  co_return *outcome;
}

}  // namespace orvantis::client
