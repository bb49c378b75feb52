// The daemon's open-file limit: raised from the usual soft limit to the hard one.
#include "platform/limits.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

using namespace corvd;

TEST(OpenFileLimit, TheSoftLimitIsRaisedToTheHardLimit) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max < 64) GTEST_SKIP() << "hard limit too small to lower the soft one";
  rlimit lowered = saved;
  lowered.rlim_cur = 32;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);

  auto raised = platform::RaiseOpenFileLimit();
  ASSERT_TRUE(raised) << raised.error().Message();
  EXPECT_EQ(raised->soft, static_cast<uint64_t>(saved.rlim_max));
  EXPECT_EQ(raised->hard, static_cast<uint64_t>(saved.rlim_max));
  rlimit now{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_cur, saved.rlim_max);
  // Raising again changes nothing.
  auto again = platform::RaiseOpenFileLimit();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->soft, raised->soft);
  (void)::setrlimit(RLIMIT_NOFILE, &saved);
}
