/*
 * Wraps the plain-state core in coroutines: each call locks the session's mutex, tries the
 * operation on the core and, if told to wait, releases the lock before suspending on the stream's
 * readable or writable waker, then tries again. The lock is never held across a co_await. Stream
 * copies share one Handle, whose end releases the stream in the core, while Session copies share
 * an Owner, whose end closes the connection. A Handle also holds the SessionImpl, so a stream
 * stays usable as an object after the last Session is gone.
 */
#include "mux/session.hpp"

#include <boost/asio/this_coro.hpp>

#include "mux/session_impl.hpp"
#include "platform/no_throw.hpp"

namespace orvantis::mux {

namespace asio = boost::asio;

namespace {
Error cancelled() { return Error("yamux: operation cancelled"); }
}  // namespace

struct Stream::Handle {
  Handle(std::shared_ptr<SessionImpl> sess, std::shared_ptr<AsioStream> st)
      : session(std::move(sess)), state(std::move(st)) {}
  // Takes the mutex itself, so the last copy of a Stream must not be dropped by code that already
  // holds it.
  ~Handle() {
    std::lock_guard lock(session->mutex);
    session->core.release(*state);
  }
  std::shared_ptr<SessionImpl> session;
  std::shared_ptr<AsioStream> state;
};

Stream SessionImpl::make_handle(std::shared_ptr<AsioStream> s) {
  return Stream(std::make_shared<Stream::Handle>(shared_from_this(), std::move(s)));
}

std::uint32_t Stream::id() const { return handle_->state->id; }

namespace {
// A reader's buffer stays lent while it waits. Leaving the wait in any way
// other than taking the data (cancelled, or the task destroyed) puts what
// landed back in the queue, so nothing is lost.
struct ParkedBuffer {
  SessionImpl& session;
  StreamState& state;
  bool lent = false;
  // Runs before the coroutine's hold on the handle is dropped, as locals are destroyed in reverse
  // order, so both references are still valid here.
  ~ParkedBuffer() {
    if (!lent) return;
    std::lock_guard lock(session.mutex);
    session.core.return_parked(state);
  }
};
}  // namespace

// Each round first collects what landed in the lent buffer, then tries the queue, and lends the
// buffer again only if there is nothing to read. The memory behind out must stay valid until the
// call ends, because the core writes into it while this coroutine is suspended.
asio::awaitable<Result<std::size_t>> Stream::read_some(std::span<std::uint8_t> out) {
  // Returned before the core is asked, since a result of 0 otherwise means that the peer finished
  // sending.
  if (out.empty()) co_return std::size_t{0};
  auto hold = handle_;  // the buffer's loan must end before the handle does
  auto& h = *hold;
  ParkedBuffer parked{*h.session, *h.state};
  // A read that lost a race (another event won a "first of" wait) takes
  // nothing: its result would be dropped with the bytes in it.
  auto cancel = co_await asio::this_coro::cancellation_state;
  for (;;) {
    // Checked before the loan is collected, so on cancellation the destructor of parked puts the
    // landed bytes back in the queue.
    if (cancel.cancelled() != asio::cancellation_type::none) co_return cancelled();
    Result<std::optional<std::size_t>> r = [&]() -> Result<std::optional<std::size_t>> {
      std::lock_guard lock(h.session->mutex);
      if (parked.lent) {
        // Cleared first, because take_parked ends the loan and the destructor must not return it a
        // second time. If nothing landed, the read below tells an error or the end of the stream
        // from a further wait.
        parked.lent = false;
        if (auto got = h.session->core.take_parked(*h.state)) return std::optional<std::size_t>(got);
      }
      auto r = h.session->core.read(*h.state, out);
      // Done under the same lock as the read, so no data can reach the queue between finding it
      // empty and lending the buffer.
      if (r && !*r) parked.lent = h.session->core.park(*h.state, out);
      return r;
    }();
    if (!r) co_return std::move(r).error();
    if (*r) {
      h.state->reads.fetch_add(1, std::memory_order_relaxed);
      co_return **r;
    }
    auto [ec] = co_await h.state->readable.async_wait(platform::kNoThrow);
    if (ec) co_return cancelled();
  }
}

// Lends no buffer, so a cancelled wait has nothing to put back. The bytes returned still count
// against the receive window until the caller reports them with consumed(); without that the
// peer's credit is not renewed for them.
asio::awaitable<Result<ByteQueue>> Stream::take_some() {
  auto hold = handle_;
  auto& h = *hold;
  for (;;) {
    Result<std::optional<ByteQueue>> r = [&] {
      std::lock_guard lock(h.session->mutex);
      return h.session->core.take(*h.state);
    }();
    if (!r) co_return std::move(r).error();
    if (*r) {
      h.state->reads.fetch_add(1, std::memory_order_relaxed);
      co_return std::move(**r);
    }
    auto [ec] = co_await h.state->readable.async_wait(platform::kNoThrow);
    if (ec) co_return cancelled();
  }
}

// Takes nothing from the stream. To see more, a caller passes the count it already has as seen:
// with 10 the wait goes on until at least 11 bytes are queued or the peer finishes sending.
asio::awaitable<Result<std::size_t>> Stream::peek(std::span<std::uint8_t> out, std::size_t seen) {
  auto hold = handle_;
  auto& h = *hold;
  for (;;) {
    Result<std::optional<std::size_t>> r = [&] {
      std::lock_guard lock(h.session->mutex);
      return h.session->core.peek(*h.state, out, seen);
    }();
    if (!r) co_return std::move(r).error();
    if (*r) co_return **r;
    auto [ec] = co_await h.state->readable.async_wait(platform::kNoThrow);
    if (ec) co_return cancelled();
  }
}

void Stream::consumed(std::size_t n) {
  std::lock_guard lock(handle_->session->mutex);
  handle_->session->core.consumed(*handle_->state, n);
}

// Success means that all bytes were queued in the core, not that the peer has them. After an error
// or cancellation an earlier part may already be queued, and the count is not returned. The Stream
// and the memory behind bytes must outlive the call.
asio::awaitable<Status> Stream::write_all(std::span<const std::uint8_t> bytes) {
  auto& h = *handle_;
  while (!bytes.empty()) {
    Result<std::size_t> r = [&] {
      std::lock_guard lock(h.session->mutex);
      return h.session->core.write(*h.state, bytes);
    }();
    if (!r) co_return std::move(r).error();
    // Zero means the send window or the output is full. With a window of 262144, a write of 300000
    // queues at most that much, then waits here with at least 37856 left.
    if (*r == 0) {
      h.state->write_waiting.store(true, std::memory_order_relaxed);
      auto [ec] = co_await h.state->writable.async_wait(platform::kNoThrow);
      h.state->write_waiting.store(false, std::memory_order_relaxed);
      if (ec) co_return cancelled();
    } else {
      h.state->written.fetch_add(*r, std::memory_order_relaxed);
    }
    bytes = bytes.subspan(*r);
  }
  co_return Status{};
}

// Unlike write_all this queues one piece and returns its size, which may be less than want. As
// fill is held by reference and can be tried again after a wait, it must stay valid until the call
// ends.
asio::awaitable<Result<std::optional<std::size_t>>> Stream::write_from(std::size_t want, const Fill& fill) {
  auto& h = *handle_;
  for (;;) {
    Result<std::optional<std::size_t>> r = [&] {
      std::lock_guard lock(h.session->mutex);
      return h.session->core.write_from(*h.state, want, fill);
    }();
    if (r && *r) h.state->written.fetch_add(**r, std::memory_order_relaxed);
    // Only a 0 for a nonzero want leads to a wait. A want of 0 also yields 0, and would otherwise
    // wait for room it does not need.
    if (!r || !*r || **r != 0 || want == 0) co_return r;
    h.state->write_waiting.store(true, std::memory_order_relaxed);
    auto [ec] = co_await h.state->writable.async_wait(platform::kNoThrow);
    h.state->write_waiting.store(false, std::memory_order_relaxed);
    if (ec) co_return cancelled();
  }
}

Status Stream::close_write() {
  std::lock_guard lock(handle_->session->mutex);
  return handle_->session->core.close_write(*handle_->state);
}

void Stream::reset() {
  std::lock_guard lock(handle_->session->mutex);
  handle_->session->core.reset(*handle_->state);
}

// These counters are atomics read without the mutex. Relaxed order is enough for progress figures,
// but they say nothing about the state of other data.
std::uint64_t Stream::reads() const { return handle_->state->reads.load(std::memory_order_relaxed); }
std::uint64_t Stream::written() const { return handle_->state->written.load(std::memory_order_relaxed); }
bool Stream::write_waiting() const { return handle_->state->write_waiting.load(std::memory_order_relaxed); }

// Closes the connection when the last Session copy goes; streams keep the
// internals alive for read after close, but not the connection itself.
struct Session::Owner {
  std::shared_ptr<SessionImpl> impl;
  // May follow an explicit Session::close(), so SessionImpl::close() has to accept being called
  // more than once.
  ~Owner() { impl->close(); }
};

Session Session::start(std::unique_ptr<net::ByteStream> transport, Mode mode, const Config& config) {
  Session s;
  s.impl_ = std::make_shared<SessionImpl>(std::move(transport), mode, config);
  s.owner_ = std::make_shared<Owner>(s.impl_);
  s.impl_->start();
  return s;
}

Result<Stream> Session::open() {
  std::shared_ptr<StreamState> state;
  {
    // The lock covers only the core call. The handle is made after it is released, because a
    // Handle destroyed under the lock would try to take the same mutex again.
    std::lock_guard lock(impl_->mutex);
    auto r = impl_->core.open();
    if (!r) return std::move(r).error();
    state = std::move(*r);
  }
  // The cast is unchecked and relies on the session's make_stream creating every stream as an
  // AsioStream.
  return impl_->make_handle(std::static_pointer_cast<AsioStream>(state));
}

asio::awaitable<Result<Stream>> Session::accept() { return impl_->accept(); }
asio::awaitable<Status> Session::ping() { return impl_->ping(); }

// Announces a normal end and leaves the connection up: on receiving this code, on_go_away only
// sets a flag, while any other code shuts the connection down.
void Session::go_away() {
  std::lock_guard lock(impl_->mutex);
  impl_->core.go_away(GoAwayCode::normal);
}

void Session::close() { impl_->close(); }

asio::awaitable<void> Session::wait_closed() const { return impl_->closed_signal.wait(); }

bool Session::closed() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->core.closed();
}

// Returns a copy made under the lock, as the core's own reference could change once the lock is
// gone.
std::optional<Error> Session::error() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->core.error();
}

std::size_t Session::stream_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->core.stream_count();
}

std::optional<std::chrono::nanoseconds> Session::rtt() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->core.rtt();
}

std::uint64_t Session::window_waits() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->core.window_waits();
}

}  // namespace orvantis::mux
