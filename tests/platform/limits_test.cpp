/*
 * Lowers this process's soft open-file limit, calls the function and checks that the soft limit
 * now equals the hard one, which must not have changed.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>

#include "platform/limits.hpp"

namespace orvantis::platform {
namespace {

TEST(OpenFileLimit, SoftLimitIsRaisedToTheHardOne) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit lowered = before;
  // A soft limit above the hard one would be refused, hence the minimum. With a hard limit of 256
  // or less there is nothing left to raise.
  lowered.rlim_cur = std::min<rlim_t>(before.rlim_max, 256);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  raise_open_file_limit();
  rlimit after{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(after.rlim_cur, before.rlim_max);
  EXPECT_EQ(after.rlim_max, before.rlim_max);
}

}  // namespace
}  // namespace orvantis::platform
