/*
 * Keeps one optional executor for the process behind a mutex, and picks the executor for a task's
 * handlers by comparing against it.
 */
#include "platform/connection_loop.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <mutex>

namespace orvantis::platform {
namespace {

std::mutex& guard() {
  static std::mutex m;
  return m;
}

std::optional<boost::asio::any_io_executor>& slot() {
  static std::optional<boost::asio::any_io_executor> loop;
  return loop;
}

}  // namespace

void set_connection_loop(boost::asio::any_io_executor loop) {
  std::lock_guard lock(guard());
  slot() = std::move(loop);
}

void clear_connection_loop() {
  std::lock_guard lock(guard());
  slot().reset();
}

std::optional<boost::asio::any_io_executor> connection_loop() {
  // Returns a copy made under the lock, so a caller's executor stays valid after the slot is
  // cleared.
  std::lock_guard lock(guard());
  return slot();
}

boost::asio::any_io_executor make_task_strand(const boost::asio::any_io_executor& ex) {
  // The connection loop has one thread: its handlers never run at once anyway.
  if (const auto loop = connection_loop(); loop && *loop == ex) return ex;
  // The lookup gives null when another executor type is wrapped; the strand then goes over the
  // erased one.
  if (const auto* io = ex.target<boost::asio::io_context::executor_type>()) return boost::asio::make_strand(*io);
  return boost::asio::make_strand(ex);
}

}  // namespace orvantis::platform
