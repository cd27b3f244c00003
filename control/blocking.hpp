#pragma once
// Runs blocking work (a libcurl transfer) on a small worker pool so that the
// Asio threads stay free; the awaiting coroutine resumes on its own executor.

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>
#include <type_traits>
#include <utility>

namespace orvantis::control {

boost::asio::thread_pool& blocking_pool();

template <class Fn>
boost::asio::awaitable<std::invoke_result_t<Fn&>> run_blocking(Fn fn) {
  using R = std::invoke_result_t<Fn&>;
  auto initiate = [](auto handler, Fn work) {
    auto caller = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
    boost::asio::post(blocking_pool(), [handler = std::move(handler), work = std::move(work),
                                        caller = std::move(caller)]() mutable {
      std::optional<R> result;
      {
        Fn local = std::move(work);
        result.emplace(local());
      }
      // Everything of the work is gone before the caller resumes, and the hand-back
      // is the last touch of the caller's executor from this thread: once the
      // caller finishes, its runtime may be torn down at once.
      auto executor = caller.get_executor();
      boost::asio::post(executor, [handler = std::move(handler), result = std::move(result),
                                   caller = std::move(caller)]() mutable { std::move(handler)(std::move(*result)); });
    });
  };
  co_return co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(R)>(
      initiate, boost::asio::use_awaitable, std::move(fn));
}

}  // namespace orvantis::control
