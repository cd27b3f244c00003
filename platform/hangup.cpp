#include "platform/hangup.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>

#include <csignal>

namespace orvantis {

struct HangupWatcher::Impl : std::enable_shared_from_this<Impl> {
  Impl(const boost::asio::any_io_executor& ex, std::function<void()> fn)
      : strand(boost::asio::make_strand(ex)), signals(strand), on_hangup(std::move(fn)) {}

  void start() {
#ifdef SIGHUP
    boost::system::error_code ec;
    signals.add(SIGHUP, ec);
    if (!ec) wait();
#endif
  }

  void wait() {
    signals.async_wait([self = shared_from_this()](const boost::system::error_code& e, int) {
      if (e) return;
      self->on_hangup();
      self->wait();
    });
  }

  boost::asio::strand<boost::asio::any_io_executor> strand;
  boost::asio::signal_set signals;
  std::function<void()> on_hangup;
};

HangupWatcher::HangupWatcher(const boost::asio::any_io_executor& ex, std::function<void()> on_hangup)
    : impl_(std::make_shared<Impl>(ex, std::move(on_hangup))) {
  boost::asio::dispatch(impl_->strand, [impl = impl_] { impl->start(); });
}

HangupWatcher::~HangupWatcher() {
  boost::asio::dispatch(impl_->strand, [impl = impl_] {
    boost::system::error_code ignored;
    impl->signals.cancel(ignored);
    impl->signals.clear(ignored);
  });
}

}  // namespace orvantis
