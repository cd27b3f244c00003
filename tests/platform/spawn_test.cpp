#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <stdexcept>
#include <string>

#include "platform/log.hpp"
#include "platform/spawn.hpp"

namespace orvantis::platform {
namespace {

namespace asio = boost::asio;

// A task nothing awaits that throws is logged with its name and cause; one
// that ends normally logs nothing.
TEST(LogTaskFailure, AnEscapedExceptionIsLoggedNotDropped) {
  log::init("error", false);
  ::testing::internal::CaptureStdout();
  asio::io_context io;
  asio::co_spawn(
      io,
      []() -> asio::awaitable<void> {
        throw std::runtime_error("frame table broken");
        co_return;
      },
      log_task_failure("demo task"));
  asio::co_spawn(
      io, []() -> asio::awaitable<void> { co_return; }, log_task_failure("quiet task"));
  io.run();
  const std::string out = ::testing::internal::GetCapturedStdout();
  log::init(nullptr, false);
  EXPECT_NE(out.find("task ended by an exception"), std::string::npos) << out;
  EXPECT_NE(out.find("demo task"), std::string::npos) << out;
  EXPECT_NE(out.find("frame table broken"), std::string::npos) << out;
  EXPECT_EQ(out.find("quiet task"), std::string::npos) << out;
}

}  // namespace
}  // namespace orvantis::platform
