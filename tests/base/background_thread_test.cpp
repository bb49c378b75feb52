/*
 * Checks that marking a background thread changes the scheduling policy of that thread alone: the
 * worker reads SCHED_BATCH while the thread that started it still reads SCHED_OTHER.
 */
#include "base/background_thread.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <thread>

namespace corvd::base {
namespace {

TEST(BackgroundThread, OnlyTheCallingThreadTakesTheBatchPolicy) {
  int policy = -1;
  bool marked = false;
  std::thread t([&] {
    marked = MarkBackgroundThread();
    policy = ::sched_getscheduler(0);
  });
  t.join();
  ASSERT_TRUE(marked);
  EXPECT_EQ(policy, SCHED_BATCH);
  EXPECT_EQ(::sched_getscheduler(0), SCHED_OTHER);
}

}  // namespace
}  // namespace corvd::base
