// Background tasks: own contexts with own time-outs, a bounded wait, threads always joined.
#include "base/task_group.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

using namespace corvd;
using namespace std::chrono_literals;

namespace {

TEST(TaskGroup, WaitReturnsOnceEveryTaskHasEnded) {
  base::TaskGroup g;
  std::atomic<int> ran = 0;
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(g.Go(5s, [&](const base::Context&) { ++ran; }));
  // The 30 seconds are a ceiling for slow machines; the wait returns as soon as the last task has
  // ended.
  EXPECT_TRUE(g.Wait(std::chrono::steady_clock::now() + 30s));
  EXPECT_EQ(ran, 5);
  EXPECT_EQ(g.Running(), 0u);
  // Closed: later work is refused and not run.
  EXPECT_FALSE(g.Go(5s, [&](const base::Context&) { ++ran; }));
  EXPECT_EQ(ran, 5);
}

TEST(TaskGroup, EachTaskHasItsOwnContextAndTimeOut) {
  base::TaskGroup g;
  // The tasks report through promises, so the test thread blocks on the results and needs no guess
  // at how long they take.
  std::promise<std::pair<bool, std::optional<base::Error>>> shortTask;
  std::promise<bool> longTaskDone;
  ASSERT_TRUE(g.Go(50ms, [&](const base::Context& ctx) {
    // Read before waiting, this shows that the context was still live when the task began, so its
    // end came from the 50 ms.
    bool endedEarly = ctx.Done();
    ctx.Wait();  // ends by its own time-out
    shortTask.set_value({endedEarly, ctx.Err()});
  }));
  ASSERT_TRUE(
      g.Go(std::nullopt, [&](const base::Context& ctx) { longTaskDone.set_value(ctx.Deadline().has_value()); }));
  auto [endedEarly, err] = shortTask.get_future().get();
  EXPECT_FALSE(endedEarly);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->Is(base::ErrorKind::DeadlineExceeded));
  EXPECT_FALSE(longTaskDone.get_future().get());  // no time-out given, no deadline
  EXPECT_TRUE(g.Wait(std::chrono::steady_clock::now() + 30s));
}

TEST(TaskGroup, AWaitPastItsDeadlineCancelsWhatStillRuns) {
  // The flag is declared outside the inner block because the task may write to it as late as the
  // group's destructor.
  std::atomic<bool> sawCancel = false;
  auto start = std::chrono::steady_clock::now();
  {
    base::TaskGroup g;
    ASSERT_TRUE(g.Go(std::nullopt, [&](const base::Context& ctx) {
      ctx.Wait();
      sawCancel = ctx.Err() && ctx.Err()->Is(base::ErrorKind::Canceled);
    }));
    // The task has no time-out and returns just when its context ends, so the 50 ms must run out
    // and the wait must report false. That same call is what cancels the context.
    EXPECT_FALSE(g.Wait(std::chrono::steady_clock::now() + 50ms));
    // The destructor joins the cancelled task.
  }
  // The block has been left, so the task has been joined and its flag is final.
  EXPECT_TRUE(sawCancel);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

TEST(TaskGroup, ATaskThatThrowsEndsAlone) {
  base::TaskGroup g;
  // An exception that left a thread's function would end the whole program. The group has to catch
  // it inside the task's thread.
  ASSERT_TRUE(g.Go(1s, [](const base::Context&) { throw std::runtime_error("boom"); }));
  std::atomic<bool> other = false;
  ASSERT_TRUE(g.Go(1s, [&](const base::Context&) { other = true; }));
  EXPECT_TRUE(g.Wait(std::chrono::steady_clock::now() + 30s));
  // The later task still ran, so the exception neither closed the group nor spoiled its wait.
  EXPECT_TRUE(other);
}

TEST(TaskGroup, EndedThreadsAreReapedAsNewTasksStart) {
  base::TaskGroup g;
  // The tasks end almost at once, so threads finish while others are being started. All 200 starts
  // must be accepted in spite of that.
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(g.Go(1s, [](const base::Context&) {}));
  EXPECT_TRUE(g.Wait(std::chrono::steady_clock::now() + 10s));
}

}  // namespace
