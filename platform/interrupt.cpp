#include "platform/interrupt.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>

#include <csignal>

#include "platform/log.hpp"

namespace orvantis {

struct InterruptWatcher::Impl : std::enable_shared_from_this<Impl> {
  Impl(const boost::asio::any_io_executor& ex, std::string msg, Signal sig, std::optional<Signal> fast)
      : strand(boost::asio::make_strand(ex)), signals(strand), message(std::move(msg)), shutdown(std::move(sig)),
        hurry(std::move(fast)) {}

  void start() {
    boost::system::error_code ec;
    signals.add(SIGINT, ec);
    if (ec) return;  // cannot install: stay silent
    signals.add(SIGTERM, ec);
    wait();
    std::weak_ptr<Impl> weak = weak_from_this();
    platform::watch_console_close([weak] {
      if (auto self = weak.lock()) boost::asio::dispatch(self->strand, [self] { self->interrupted(); });
    });
  }

  void wait() {
    signals.async_wait([self = shared_from_this()](const boost::system::error_code& e, int) {
      if (e) return;
      self->interrupted();
      if (self->signals_left()) self->wait();
    });
  }

  void interrupted() {
    ++seen;
    if (seen == 1) {
      // Raised before the notice: whatever happens after it is printed sees the stop.
      shutdown.raise();
      log::print_notice("orvantis_cli", message);
    } else if (seen == 2 && hurry) {
      hurry->raise();
    }
    if (!signals_left()) {  // later interrupts get the default behaviour again
      boost::system::error_code ignored;
      signals.clear(ignored);
    }
  }

  bool signals_left() const { return seen < (hurry ? 2 : 1); }

  void stop() {
    platform::watch_console_close({});
    boost::system::error_code ignored;
    signals.cancel(ignored);
    signals.clear(ignored);
  }

  boost::asio::strand<boost::asio::any_io_executor> strand;
  boost::asio::signal_set signals;
  std::string message;
  Signal shutdown;
  std::optional<Signal> hurry;
  int seen = 0;
};

InterruptWatcher::InterruptWatcher(const boost::asio::any_io_executor& ex, std::string message, Signal shutdown,
                                   std::optional<Signal> hurry)
    : impl_(std::make_shared<Impl>(ex, std::move(message), std::move(shutdown), std::move(hurry))) {
  boost::asio::dispatch(impl_->strand, [impl = impl_] { impl->start(); });
}

InterruptWatcher::~InterruptWatcher() {
  boost::asio::dispatch(impl_->strand, [impl = impl_] { impl->stop(); });
}

#ifndef _WIN32
// NOLINTNEXTLINE(performance-unnecessary-value-param): the Windows handler keeps its copy
void platform::watch_console_close(std::function<void()>) {}
#endif

}  // namespace orvantis
