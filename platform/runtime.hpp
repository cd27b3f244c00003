#pragma once
// The asynchronous runtime of a process or of a worker thread: an io_context run
// by a set of threads and, when asked, a loop and thread of its own for the Edge
// connection (see connection_loop.hpp). Ending it stops the loops, joins their
// threads and blocking pools, destroys the tasks still pending (abandoned, not
// awaited) while every context is still alive, and then frees the contexts.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace orvantis::platform {

class Runtime {
 public:
  struct Options {
    unsigned threads = 0;          // 0: one per core, at least two
    bool connection_loop = false;  // installs itself as the process's connection loop
  };

  // Throws std::system_error when a thread cannot be started.
  explicit Runtime(Options options);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::any_io_executor executor() const;
  // A strand of the main context, for tasks whose branches must not run at once;
  // it must be dropped before the runtime ends.
  boost::asio::any_io_executor strand() const;

  // Runs `task` on `where` (an executor of this runtime) to its end and returns its value.
  template <class T>
  T block_on(boost::asio::awaitable<T> task, const boost::asio::any_io_executor& where) {
    std::optional<T> out;  // some results have no empty state for co_spawn to use
    auto body = [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(task)); };
    boost::asio::co_spawn(where, body, boost::asio::use_future).get();
    return std::move(*out);
  }
  void block_on(boost::asio::awaitable<void> task, const boost::asio::any_io_executor& where);

  // Lets the tasks still running finish for up to `grace`, then ends the runtime
  // as the destructor does. Further calls do nothing.
  void shut_down(std::chrono::milliseconds grace = std::chrono::milliseconds(0));

  class Loop;

 private:
  void start(Loop& loop);

  std::unique_ptr<Loop> main_;
  std::unique_ptr<Loop> connection_;
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable idle_;
  int running_ = 0;
};

}  // namespace orvantis::platform
