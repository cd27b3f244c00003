#include "platform/connection_loop.hpp"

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

std::optional<boost::asio::any_io_executor> connection_loop() {
  std::lock_guard lock(guard());
  return slot();
}

}  // namespace orvantis::platform
