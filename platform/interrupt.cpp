#include "platform/interrupt.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>

#include <csignal>

#include "platform/log.hpp"

namespace orvantis {

struct InterruptWatcher::Impl : std::enable_shared_from_this<Impl> {
  Impl(const boost::asio::any_io_executor& ex, std::string msg, Signal sig)
      : strand(boost::asio::make_strand(ex)), signals(strand), message(std::move(msg)), shutdown(std::move(sig)) {}

  void start() {
    boost::system::error_code ec;
    signals.add(SIGINT, ec);
    if (ec) return;  // cannot install: stay silent
    signals.async_wait([self = shared_from_this()](const boost::system::error_code& e, int) {
      if (e) return;
      log::print_notice("orvantis_cli", self->message);
      self->shutdown.raise();
      // Later interrupts get the default behaviour again.
      boost::system::error_code ignored;
      self->signals.clear(ignored);
    });
  }

  boost::asio::strand<boost::asio::any_io_executor> strand;
  boost::asio::signal_set signals;
  std::string message;
  Signal shutdown;
};

InterruptWatcher::InterruptWatcher(const boost::asio::any_io_executor& ex, std::string message, Signal shutdown)
    : impl_(std::make_shared<Impl>(ex, std::move(message), std::move(shutdown))) {
  boost::asio::dispatch(impl_->strand, [impl = impl_] { impl->start(); });
}

InterruptWatcher::~InterruptWatcher() {
  boost::asio::dispatch(impl_->strand, [impl = impl_] {
    boost::system::error_code ignored;
    impl->signals.cancel(ignored);
    impl->signals.clear(ignored);
  });
}

}  // namespace orvantis
