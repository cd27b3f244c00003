#include "client/proxy.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <functional>
#include <memory>

#include "client/http_capture.hpp"
#include "client/local_connect.hpp"
#include "client/mux_io.hpp"
#include "client/origin_down.hpp"
#include "client/route_table.hpp"
#include "client/session_log.hpp"
#include "client/udp_relay.hpp"
#include "inspector/capture.hpp"
#include "inspector/session_stats.hpp"
#include "inspector/store.hpp"
#include "proto/frame_io.hpp"
#include "platform/clock.hpp"
#include "platform/no_throw.hpp"

namespace orvantis::client {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;

// Service -> stream: most answers fit the small buffer, which lives in the
// task; a read that fills it moves the direction to a larger one, for speed.
// A visitor that stalls holds the larger one, so it stays at 32 KiB.
constexpr std::size_t kFirstReads = 2 * 1024;
constexpr std::size_t kBulkReads = 32 * 1024;
constexpr std::size_t kFirstChunk = 16 * 1024;  // what the capture sees of a request's start
constexpr std::size_t kMaxPieces = 16;          // of one vectored write

// Called with the first non-empty chunk of a direction (and the total so far).
using FirstChunk = std::function<void(std::span<const std::uint8_t>, std::uint64_t)>;
using Progress = std::function<void(std::uint64_t)>;
// Called with every chunk, before it is forwarded.
using Tap = std::function<void(std::span<const std::uint8_t>)>;
using Counter = std::atomic<std::uint64_t>;

// What a direction reports besides forwarding; every part is optional.
struct Hooks {
  const FirstChunk* first_chunk = nullptr;
  const Progress* progress = nullptr;
  const Tap* tap = nullptr;
  Counter* bytes = nullptr;
};

// Stream -> local service until the stream ends; `total` counts what was written.
// Everything that has arrived goes out in one vectored write, straight from the
// stream's own blocks, so a connection holds no buffer of its own here.
// Arguments are references: the GCC 12 rule (CONTRIBUTING.md).
asio::awaitable<Status> pump_to_local(mux::Stream& stream, tcp::socket& local, const Hooks& hooks,
                                      std::uint64_t& total) {
  for (bool first = true;; first = false) {
    auto got = co_await stream.take_some();
    if (!got) co_return got.error();
    mux::ByteQueue& queue = *got;
    if (queue.empty()) {
      boost::system::error_code ignored;
      local.shutdown(tcp::socket::shutdown_send, ignored);
      co_return Status{};
    }
    if (first && hooks.first_chunk) {
      std::vector<std::uint8_t> head;
      head.reserve(std::min(queue.size(), kFirstChunk));
      queue.for_each([&](std::span<const std::uint8_t> piece) {
        const std::size_t n = std::min(piece.size(), kFirstChunk - head.size());
        head.insert(head.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(n));
      });
      (*hooks.first_chunk)(head, total);
    }
    if (hooks.tap) queue.for_each(*hooks.tap);
    std::array<std::span<const std::uint8_t>, kMaxPieces> pieces;
    while (!queue.empty()) {
      const std::size_t n = queue.peek(pieces);
      std::array<asio::const_buffer, kMaxPieces> buffers;
      for (std::size_t i = 0; i < n; ++i) buffers[i] = asio::buffer(pieces[i].data(), pieces[i].size());
      auto [ec, written] = co_await local.async_write_some(std::span(buffers.data(), n), platform::kNoThrow);
      if (ec) co_return Error(ec.message());
      queue.consume(written);
      stream.consumed(written);
      total += written;
      if (hooks.bytes) hooks.bytes->fetch_add(written, std::memory_order_relaxed);
      if (hooks.progress) (*hooks.progress)(total);
    }
  }
}

// Local service -> stream until the service ends; `total` counts what was read.
// Reading ahead of the stream's window keeps a new visitor's answer moving
// while many streams compete for the connection's output.
asio::awaitable<Status> pump_to_stream(tcp::socket& local, mux::Stream& stream, const Hooks& hooks,
                                       std::uint64_t& total) {
  std::array<std::uint8_t, kFirstReads> small;
  std::unique_ptr<std::uint8_t[]> bulk;
  std::span<std::uint8_t> buffer(small);
  for (bool first = true;; first = false) {
    auto [ec, n] = co_await local.async_read_some(asio::buffer(buffer.data(), buffer.size()), platform::kNoThrow);
    if (ec == asio::error::eof || (!ec && n == 0)) co_return stream.close_write();
    if (ec) co_return Error(ec.message());
    total += n;
    const std::span<const std::uint8_t> chunk = buffer.first(n);
    if (first && hooks.first_chunk) (*hooks.first_chunk)(chunk, total);
    if (hooks.tap) (*hooks.tap)(chunk);
    auto written = co_await stream.write_all(chunk);
    if (!written) co_return written.error();
    if (hooks.bytes) hooks.bytes->fetch_add(n, std::memory_order_relaxed);
    if (n == buffer.size() && !bulk) {
      bulk = std::make_unique_for_overwrite<std::uint8_t[]>(kBulkReads);
      buffer = {bulk.get(), kBulkReads};
    }
  }
}

// Both directions at once, with one rule for every tunnel: the first error ends
// both (the local connection is closed and the stream reset, so the other side
// returns too; a keep-alive service may never speak again) and is the result. A
// clean end of one direction leaves the other running to its own end.
asio::awaitable<Status> copy_both(mux::Stream& stream, tcp::socket& local, const Hooks& up_hooks,
                                  const Hooks& down_hooks, std::uint64_t& up_total, std::uint64_t& down_total) {
  std::optional<Error> first_error;
  auto guard = [&](const Status& r) {
    if (r || first_error) return;
    first_error = r.error();
    boost::system::error_code ignored;
    local.close(ignored);
    stream.reset();
  };
  auto up = [&]() -> asio::awaitable<void> { guard(co_await pump_to_local(stream, local, up_hooks, up_total)); };
  auto down = [&]() -> asio::awaitable<void> { guard(co_await pump_to_stream(local, stream, down_hooks, down_total)); };
  co_await (up() && down());
  if (first_error) co_return *first_error;
  co_return Status{};
}

asio::awaitable<Status> copy_plain(mux::Stream& stream, tcp::socket& local, inspector::TunnelCounters* counters) {
  const Hooks up_hooks{nullptr, nullptr, nullptr, counters ? &counters->bytes_in : nullptr};
  const Hooks down_hooks{nullptr, nullptr, nullptr, counters ? &counters->bytes_out : nullptr};
  std::uint64_t up_total = 0, down_total = 0;
  co_return co_await copy_both(stream, local, up_hooks, down_hooks, up_total, down_total);
}

struct Capture {
  RequestHead request{"HTTP", "/", std::nullopt};
  std::uint16_t status = 0;
  std::uint64_t request_bytes = 0;
  std::optional<std::uint64_t> record_id;
  platform::Clock::TimePoint t0 = platform::steady_now();

  std::uint64_t elapsed_ms() const {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(platform::steady_now() - t0).count());
  }

  // The store's record of the exchange (its id and time are the store's).
  inspector::InspectorRecord record(const proto::TcpStream& header, std::uint64_t duration_ms, std::uint64_t req_bytes,
                                    std::uint64_t resp_bytes) const {
    return {0,      header.tunnel_id, {},        request.method, request.path,  request.host,
            status, duration_ms,      req_bytes, resp_bytes,     header.peer_ip};
  }
};

asio::awaitable<Status> copy_with_capture(mux::Stream& stream, tcp::socket& local, const proto::TcpStream& header,
                                          inspector::InspectorStore& store, inspector::TunnelCounters* counters) {
  Capture cap;
  // Heads and bodies for the detail view; the record gets them when it is
  // made, when the answer is complete or its kept body full, and at the end.
  inspector::ExchangeCapture exchange(&store.captures());
  bool response_seen = false;
  const Tap on_request_chunk = [&](std::span<const std::uint8_t> chunk) { exchange.request_bytes(chunk); };
  const Tap on_response_chunk = [&](std::span<const std::uint8_t> chunk) {
    if (exchange.response_settled()) return;
    const bool was_full = exchange.response_body_full();
    const bool first = !response_seen;
    response_seen = true;
    exchange.response_bytes(chunk);
    if (cap.record_id && (first || exchange.response_settled() || exchange.response_body_full() != was_full))
      store.attach_detail(*cap.record_id, exchange.detail());
  };
  const FirstChunk on_request = [&](std::span<const std::uint8_t> chunk, std::uint64_t) {
    if (auto head = parse_request_head(chunk)) cap.request = std::move(*head);
  };
  const Progress on_progress = [&](std::uint64_t total) { cap.request_bytes = total; };
  const FirstChunk on_response = [&](std::span<const std::uint8_t> chunk, std::uint64_t total) {
    cap.status = parse_status_line(chunk).value_or(0);
    cap.record_id = store.record_request(cap.record(header, cap.elapsed_ms(), cap.request_bytes, total));
  };
  std::uint64_t req_total = 0, resp_total = 0;
  const Hooks up_hooks{&on_request, &on_progress, &on_request_chunk, counters ? &counters->bytes_in : nullptr};
  const Hooks down_hooks{&on_response, nullptr, &on_response_chunk, counters ? &counters->bytes_out : nullptr};
  const Status copied = co_await copy_both(stream, local, up_hooks, down_hooks, req_total, resp_total);
  const auto duration = cap.elapsed_ms();
  exchange.response_ended();
  if (cap.record_id) {
    store.update_request(*cap.record_id, duration, req_total, resp_total);
    store.attach_detail(*cap.record_id, exchange.detail());
  } else if (req_total != 0 || resp_total != 0) {
    const auto id = store.record_request(cap.record(header, duration, req_total, resp_total));
    store.attach_detail(id, exchange.detail());
  }
  co_return copied;
}

// The visitor's address as the Edge gave it ("[v6]:port" for IPv6).
std::string visitor_of(const proto::TcpStream& header) {
  const bool v6 = header.peer_ip.find(':') != std::string::npos;
  return (v6 ? "[" + header.peer_ip + "]" : header.peer_ip) + ":" + std::to_string(header.peer_port);
}

asio::awaitable<Status> serve_tcp_stream(mux::Stream& stream, const proto::TcpStream& header, RouteTable& routes,
                                         inspector::InspectorStore* recorder, inspector::SessionStats* stats) {
  auto endpoint = routes.get(header.tunnel_id);
  if (!endpoint) co_return Error("unknown tunnel_id " + header.tunnel_id);
  const inspector::OpenStream counted(stats, header.tunnel_id);
  auto local = co_await connect_local_tcp(endpoint->local_target);
  if (!local) {
    if (origin_warning_due(endpoint->local_target)) {
      session_log().warn("không kết nối được tới dịch vụ cục bộ", {{"tunnel_id", header.tunnel_id},
                                                                   {"local_target", endpoint->local_target},
                                                                   {"error", local.error().full_text()}});
    }
    if (endpoint->protocol == proto::TunnelProtocol::Http) co_await answer_origin_down(stream, endpoint->local_target);
    co_return local.error().context("connect to local target " + endpoint->local_target);
  }
  if (endpoint->protocol != proto::TunnelProtocol::Http || !recorder)
    co_return co_await copy_plain(stream, *local, counted.counters());
  co_return co_await copy_with_capture(stream, *local, header, *recorder, counted.counters());
}

}  // namespace

asio::awaitable<void> serve_inbound_stream(mux::Stream stream, std::shared_ptr<RouteTable> routes,
                                           std::shared_ptr<inspector::InspectorStore> recorder,
                                           std::shared_ptr<inspector::SessionStats> stats) {
  MuxReadAdapter reader(stream);
  auto header = co_await proto::read_frame<proto::StreamHeader>(reader);
  if (!header) {
    session_log().debug("inbound data stream closed", {{"error", proto::to_string(header.error())}});
    co_return;
  }
  if (auto* relay = std::get_if<proto::UdpRelay>(&*header)) {
    auto relayed = co_await run_udp_relay(stream, *relay, *routes, stats);
    if (!relayed)
      session_log().debug("inbound data stream closed",
                          {{"error", relayed.error().full_text()}, {"tunnel_id", relay->tunnel_id}});
    co_return;
  }
  const auto& tcp_header = std::get<proto::TcpStream>(*header);
  auto served = co_await serve_tcp_stream(stream, tcp_header, *routes, recorder.get(), stats.get());
  if (!served) {
    session_log().debug("inbound data stream closed", {{"error", served.error().full_text()},
                                                       {"tunnel_id", tcp_header.tunnel_id},
                                                       {"visitor", visitor_of(tcp_header)}});
  }
}

}  // namespace orvantis::client
