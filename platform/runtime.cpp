#include "platform/runtime.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>

#include "platform/blocking.hpp"
#include "platform/connection_loop.hpp"

namespace orvantis::platform {

namespace asio = boost::asio;

// An io_context whose pending handlers can be destroyed before it is freed.
class Runtime::Loop : public asio::io_context {
 public:
  explicit Loop(int concurrency_hint) : asio::io_context(concurrency_hint), guard(get_executor()) {}

  // Joins the blocking pool, then destroys every pending handler; the services
  // stay until the context is freed, so a handler that touches another loop's
  // strand or timer while it is destroyed still finds them.
  void abandon_pending() {
    if (asio::has_service<BlockingPool>(*this)) asio::use_service<BlockingPool>(*this).stop_and_join();
    shutdown();
  }

  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
};

Runtime::Runtime(Options options) {
  const unsigned n = options.threads != 0 ? options.threads : std::max(2u, std::thread::hardware_concurrency());
  main_ = std::make_unique<Loop>(static_cast<int>(n));
  if (options.connection_loop) connection_ = std::make_unique<Loop>(1);
  try {
    for (unsigned i = 0; i < n; ++i) start(*main_);
    if (connection_) start(*connection_);
  } catch (...) {
    shut_down();
    throw;
  }
  if (connection_) set_connection_loop(connection_->get_executor());
}

Runtime::~Runtime() { shut_down(); }

asio::any_io_executor Runtime::executor() const { return main_->get_executor(); }

asio::any_io_executor Runtime::strand() const { return asio::make_strand(*main_); }

void Runtime::block_on(asio::awaitable<void> task, const asio::any_io_executor& where) {
  asio::co_spawn(where, std::move(task), asio::use_future).get();
}

void Runtime::start(Loop& loop) {
  {
    std::lock_guard lock(mutex_);
    ++running_;  // counted before it runs, so an early shut_down still waits for it
  }
  try {
    threads_.emplace_back([this, &loop] {
      loop.run();
      std::lock_guard lock(mutex_);
      if (--running_ == 0) idle_.notify_all();
    });
  } catch (...) {
    std::lock_guard lock(mutex_);
    --running_;
    throw;
  }
}

void Runtime::shut_down(std::chrono::milliseconds grace) {
  if (!main_) return;
  if (connection_) clear_connection_loop();
  main_->guard.reset();
  if (connection_) connection_->guard.reset();
  {
    std::unique_lock lock(mutex_);
    idle_.wait_for(lock, grace, [this] { return running_ == 0; });
  }
  main_->stop();
  if (connection_) connection_->stop();
  for (auto& t : threads_) t.join();
  threads_.clear();
  if (connection_) connection_->abandon_pending();
  main_->abandon_pending();
  connection_.reset();
  main_.reset();
}

}  // namespace orvantis::platform
