#pragma once
// Blocking work (a libcurl transfer, file work) runs on a small pool of threads
// so that the asynchronous threads stay free. The pool belongs to the execution
// context of the task that awaits the work: when that context is torn down, the
// pool's stop flag is raised (transfers poll `blocking_stop_requested()` and end
// early) and its threads are joined, so no thread outlives the context it hands
// results to.

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <optional>
#include <type_traits>
#include <utility>

namespace orvantis::platform {

class BlockingPool : public boost::asio::execution_context::service {
 public:
  using key_type = BlockingPool;
  static boost::asio::execution_context::id id;

  explicit BlockingPool(boost::asio::execution_context& owner);
  ~BlockingPool() override;

  // Runs `job` on one of the pool's threads.
  template <class Job>
  void post(Job job) {
    boost::asio::post(threads_, [flag = &stopping_, job = std::move(job)]() mutable {
      mark_pool_thread(flag);
      job();
    });
  }
  // The pool of the context `ex` belongs to, made on first use.
  static BlockingPool& of(const boost::asio::any_io_executor& ex);
  // Raises the stop flag and waits for the threads; also done when the owning
  // context is torn down. Work posted afterwards does not run.
  void stop_and_join();

 private:
  void shutdown() override;
  static void mark_pool_thread(const std::atomic<bool>* stopping);

  std::atomic<bool> stopping_{false};
  boost::asio::thread_pool threads_;
};

// True on a pool thread whose pool is being torn down: long work should end.
bool blocking_stop_requested();

template <class Fn>
boost::asio::awaitable<std::invoke_result_t<Fn&>> run_blocking(Fn fn) {
  using R = std::invoke_result_t<Fn&>;
  auto initiate = [](auto handler, Fn work) {
    auto caller = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
    BlockingPool& pool = BlockingPool::of(caller.get_executor());
    pool.post([handler = std::move(handler), work = std::move(work), caller = std::move(caller)]() mutable {
      std::optional<R> result;
      {
        Fn local = std::move(work);
        result.emplace(local());
      }
      // The result always goes back through the caller's executor, even when the
      // caller's context is shutting down: the handler (the awaiting coroutine)
      // is then destroyed there, never on this thread.
      auto executor = caller.get_executor();
      boost::asio::post(executor, [handler = std::move(handler), result = std::move(result),
                                   caller = std::move(caller)]() mutable { std::move(handler)(std::move(*result)); });
    });
  };
  co_return co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(R)>(
      initiate, boost::asio::use_awaitable, std::move(fn));
}

}  // namespace orvantis::platform
