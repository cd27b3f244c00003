#include "mux/session_impl.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <memory>
#include <vector>

#include "platform/spawn.hpp"
#include "platform/connection_loop.hpp"
#include "platform/no_throw.hpp"

namespace orvantis::mux {

namespace asio = boost::asio;

namespace {
constexpr std::size_t read_chunk = 256 * 1024;
constexpr int gather_rounds = 8;  // hand-offs to ready tasks before a write
// A batch that fills a TLS record goes out at once: the peer works on it while
// the next is read, where a larger batch would leave it waiting.
constexpr std::size_t gather_limit = 16 * 1024;
const auto await_tuple = platform::kNoThrow;
}  // namespace

SessionImpl::SessionImpl(std::unique_ptr<net::ByteStream> transport, Mode mode, const Config& config)
    : core(mode, config, *this), config_(config), transport_(std::move(transport)),
      strand_(platform::make_task_strand(transport_->executor())), output_ready_(strand_), input_resume_(strand_),
      accept_ready_(strand_) {}

void SessionImpl::start() {
  auto self = shared_from_this();
  asio::co_spawn(
      strand_, [self]() { return self->read_loop(); }, platform::log_task_failure("yamux read loop"));
  asio::co_spawn(
      strand_, [self]() { return self->write_loop(); }, platform::log_task_failure("yamux write loop"));
}

void SessionImpl::close() {
  {
    std::lock_guard lock(mutex);
    // Tells the peer this end is going; the writer sends it unless a write to
    // a peer that stopped reading is still in flight when the transport closes.
    core.go_away(GoAwayCode::normal);
    core.shut_down(Error("yamux closed"));
  }
  // The transport belongs to the strand.
  asio::post(strand_, [self = shared_from_this()] { self->transport_->close(); });
}

void SessionImpl::lose_transport(const boost::system::error_code& ec) {
  std::lock_guard lock(mutex);
  if (ec == asio::error::eof) core.shut_down(Error("yamux: connection closed by the peer"));
  else core.shut_down(Error("yamux: connection failed", {ec.message()}));
}

asio::awaitable<void> SessionImpl::read_loop() {
  // Not zero-filled: an idle connection keeps only the pages it has used.
  auto buf = std::make_unique_for_overwrite<std::uint8_t[]>(read_chunk);
  for (;;) {
    auto [ec, n] = co_await transport_->read_some(asio::buffer(buf.get(), read_chunk));
    if (ec) {
      lose_transport(ec);
      co_return;
    }
    std::span<const std::uint8_t> rest(buf.get(), n);
    while (!rest.empty()) {
      bool closed;
      {
        std::lock_guard lock(mutex);
        rest = rest.subspan(core.feed(rest));
        closed = core.closed();
      }
      if (closed) co_return;  // the writer flushes what is left, then closes
      if (!rest.empty()) co_await input_resume_.async_wait(await_tuple);
    }
  }
}

// Before a write, tasks that are ready to run (a stream copying a large
// transfer, other streams answering) get the chance to add to the batch: one
// write instead of one per small chunk. Only ready work is waited for, so a lone
// small write goes out at once, and so does a batch of `gather_limit`.
asio::awaitable<void> SessionImpl::gather_output() {
  // A closing connection sends what it has at once: the transport's close is
  // already queued behind the writer.
  std::size_t before = 0;
  {
    std::lock_guard lock(mutex);
    before = core.output_size();
    if (core.closed() || before == 0) co_return;
  }
  for (int round = 0; round < gather_rounds && before < gather_limit; ++round) {
    co_await asio::post(strand_, asio::use_awaitable);
    std::lock_guard lock(mutex);
    const std::size_t now = core.output_size();
    if (now == before || core.closed()) break;
    before = now;
  }
}

asio::awaitable<void> SessionImpl::write_loop() {
  std::vector<std::uint8_t> control;
  std::vector<std::uint8_t> data;
  for (;;) {
    co_await gather_output();
    bool have;
    bool closed;
    {
      std::lock_guard lock(mutex);
      control.clear();
      data.clear();
      have = core.has_output();
      if (have) core.take_output(control, data);
      closed = core.closed();
    }
    if (!have) {
      if (closed) break;
      co_await output_ready_.async_wait(await_tuple);
      continue;
    }
    input_resume_.notify();
    auto [ec, n] = co_await transport_->write({asio::buffer(control), asio::buffer(data)});
    if (ec) {
      lose_transport(ec);
      break;
    }
  }
  transport_->close();
  closed_signal.raise();
}

std::shared_ptr<StreamState> SessionImpl::make_stream(std::uint32_t id, bool outbound) {
  return std::make_shared<AsioStream>(id, outbound, strand_);
}

bool SessionImpl::on_inbound(const std::shared_ptr<StreamState>& s) {
  if (backlog_.size() >= config_.accept_backlog) return false;
  backlog_.push_back(std::static_pointer_cast<AsioStream>(s));
  accept_ready_.notify();
  return true;
}

void SessionImpl::on_readable(StreamState& s) { static_cast<AsioStream&>(s).readable.notify(); }

void SessionImpl::on_writable(StreamState& s) { static_cast<AsioStream&>(s).writable.notify(); }

void SessionImpl::on_output() { output_ready_.notify(); }

void SessionImpl::on_pong(std::uint32_t opaque) {
  auto it = pings_.find(opaque);
  if (it == pings_.end()) return;
  it->second->ok = true;
  it->second->answered.notify();
  pings_.erase(it);
}

void SessionImpl::on_closed() {
  for (auto& [id, waiter] : pings_) waiter->answered.notify();
  pings_.clear();
  backlog_.clear();
  output_ready_.notify();
  input_resume_.notify();
  accept_ready_.notify();
}

asio::awaitable<Result<Stream>> SessionImpl::accept() {
  // An accept that lost a race (another event won a "first of" wait) takes no
  // stream: it would be dropped with the result. The stream waits for the next.
  auto cancel = co_await asio::this_coro::cancellation_state;
  for (;;) {
    if (cancel.cancelled() != asio::cancellation_type::none) co_return Error("yamux: operation cancelled");
    {
      std::lock_guard lock(mutex);
      if (core.closed()) co_return core.error().value_or(Error("yamux closed"));
      if (!backlog_.empty()) {
        auto s = std::move(backlog_.front());
        backlog_.pop_front();
        core.accept(*s);
        co_return make_handle(std::move(s));
      }
    }
    auto [ec] = co_await accept_ready_.async_wait(await_tuple);
    if (ec) co_return Error("yamux: operation cancelled");
  }
}

asio::awaitable<Status> SessionImpl::ping() {
  auto waiter = std::make_shared<PingWait>(strand_);
  {
    std::lock_guard lock(mutex);
    if (core.closed()) co_return core.error().value_or(Error("yamux closed"));
    auto id = next_ping_++;
    pings_[id] = waiter;
    core.ping(id);
  }
  auto [ec] = co_await waiter->answered.async_wait(await_tuple);
  if (ec) co_return Error("yamux: operation cancelled");
  std::lock_guard lock(mutex);
  if (!waiter->ok) co_return Error("yamux: ping failed, the connection ended");
  co_return Status{};
}

}  // namespace orvantis::mux
