#pragma once
// Internals of Session: the core under a mutex, a reader task and a writer task
// that take turns on one executor (the transport is not thread-safe: on the
// connection loop that is the loop itself, elsewhere a strand), and wake-ups
// for waiters.

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <deque>
#include <mutex>
#include <unordered_map>

#include "mux/core.hpp"
#include "mux/session.hpp"
#include "platform/change_feed.hpp"
#include "platform/waker.hpp"

namespace orvantis::mux {

struct AsioStream : StreamState {
  AsioStream(std::uint32_t id, bool outbound, const boost::asio::any_io_executor& ex)
      : StreamState(id, outbound), readable(ex), writable(ex) {}
  Waker readable;
  Waker writable;
  // For a watcher on another task: reads that moved bytes, bytes written,
  // and whether a writer now waits for the peer to take what it has.
  std::atomic<std::uint64_t> reads{0};
  std::atomic<std::uint64_t> written{0};
  std::atomic<bool> write_waiting{false};
};

class SessionImpl final : public CoreListener, public std::enable_shared_from_this<SessionImpl> {
 public:
  SessionImpl(std::unique_ptr<net::ByteStream> transport, Mode mode, const Config& config);
  void start();
  void close();

  Stream make_handle(std::shared_ptr<AsioStream> s);
  boost::asio::awaitable<Result<Stream>> accept();
  boost::asio::awaitable<Status> ping();

  std::mutex mutex;
  Core core;
  Signal closed_signal;

 private:
  std::shared_ptr<StreamState> make_stream(std::uint32_t id, bool outbound) override;
  bool on_inbound(const std::shared_ptr<StreamState>& s) override;
  void on_readable(StreamState& s) override;
  void on_writable(StreamState& s) override;
  void on_output() override;
  void on_pong(std::uint32_t opaque) override;
  void on_closed() override;

  boost::asio::awaitable<void> read_loop();
  boost::asio::awaitable<void> write_loop();
  boost::asio::awaitable<void> gather_output();
  void lose_transport(const boost::system::error_code& ec);

  Config config_;
  std::unique_ptr<net::ByteStream> transport_;
  boost::asio::any_io_executor strand_;  // see platform::make_task_strand
  Waker output_ready_;
  Waker input_resume_;
  Waker accept_ready_;
  std::deque<std::shared_ptr<AsioStream>> backlog_;
  struct PingWait {
    explicit PingWait(const boost::asio::any_io_executor& ex) : answered(ex) {}
    Waker answered;
    bool ok = false;
  };
  std::unordered_map<std::uint32_t, std::shared_ptr<PingWait>> pings_;
  std::uint32_t next_ping_ = 0;
};

}  // namespace orvantis::mux
