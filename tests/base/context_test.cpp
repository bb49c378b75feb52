/*
 * Checks how cancellation, deadlines and values travel through a tree of contexts. A cancel call
 * or an expired timer marks a context done, and that reaches its descendants but not its parent;
 * waiters, callbacks and Err() then reflect the same end. Values are looked up from the inner
 * context outward. Waits expected to end early get a 30 s bound, so a slow machine does not fail
 * them.
 */
#include "base/context.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace corvd::base;
using namespace std::chrono_literals;

TEST(Context, BackgroundNeverDone) {
  auto ctx = Context::Background();
  EXPECT_FALSE(ctx.Done());
  EXPECT_FALSE(ctx.Err().has_value());
  EXPECT_FALSE(ctx.WaitFor(1ms));
}

TEST(Context, CancelPropagatesToChildrenNotParents) {
  auto [parent, cancelParent] = WithCancel(Context::Background());
  auto [child, cancelChild] = WithCancel(parent);
  auto [grandchild, cancelGrand] = WithTimeout(child, 1h);
  // Cancelling the middle of three levels shows both directions at once: the grandchild ends long
  // before its own hour is up, so its error must be Canceled and not DeadlineExceeded.
  cancelChild();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_FALSE(parent.Done());
  ASSERT_TRUE(grandchild.Err().has_value());
  EXPECT_EQ(grandchild.Err()->Kind(), ErrorKind::Canceled);
  EXPECT_EQ(grandchild.Err()->Message(), "context canceled");
  cancelParent();
}

TEST(Context, DeadlineFiresCallbacksWithDeadlineExceeded) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  std::atomic<bool> fired{false};
  auto reg = ctx.OnDone([&] { fired = true; });
  EXPECT_TRUE(ctx.WaitFor(30s));
  // The callbacks run on the timer's thread, just after the context is marked done.
  for (int i = 0; i < 200 && !fired.load(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(fired.load());
  EXPECT_EQ(ctx.Err()->Kind(), ErrorKind::DeadlineExceeded);
  EXPECT_EQ(ctx.Err()->Message(), "context deadline exceeded");
}

TEST(Context, ChildInheritsEarlierParentDeadline) {
  auto [parent, c1] = WithTimeout(Context::Background(), 10ms);
  // The child asks for an hour under a parent with 10 ms, so its deadline must be the parent's
  // exact time point.
  auto [child, c2] = WithTimeout(parent, 1h);
  ASSERT_TRUE(child.Deadline().has_value());
  EXPECT_EQ(*child.Deadline(), *parent.Deadline());
  EXPECT_TRUE(child.WaitFor(30s));
  EXPECT_EQ(child.Err()->Kind(), ErrorKind::DeadlineExceeded);
}

TEST(Context, ReleasedRegistrationDoesNotRun) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  bool ran = false;
  {
    // The handle owns the registration: leaving this block destroys it and withdraws the callback
    // before cancel() runs.
    auto reg = ctx.OnDone([&] { ran = true; });
  }
  cancel();
  EXPECT_FALSE(ran);
  bool late = false;
  auto reg = ctx.OnDone([&] { late = true; });
  EXPECT_TRUE(late);  // already done: runs at once
}

TEST(Context, ValuesAreInheritedAndShadowed) {
  // Both keys hold 0, so only their addresses tell them apart; static storage keeps those
  // addresses valid for the whole test.
  static const int keyA = 0, keyB = 0;
  auto base = Context::Background().WithValue(&keyA, std::string("outer"));
  auto [child, cancel] = WithCancel(base);
  auto inner = child.WithValue(&keyA, std::string("inner")).WithValue(&keyB, 42);
  EXPECT_EQ(*base.Value<std::string>(&keyA), "outer");
  EXPECT_EQ(*inner.Value<std::string>(&keyA), "inner");
  EXPECT_EQ(*inner.Value<int>(&keyB), 42);
  EXPECT_EQ(inner.Value<std::string>(&keyB), nullptr);  // wrong type
  EXPECT_EQ(base.Value<int>(&keyB), nullptr);
  cancel();
  EXPECT_TRUE(inner.Done());  // values share the cancellation of their context
}

TEST(Context, CancelWakesWaiterOnAnotherThread) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(10ms);
    c();
  });
  auto start = std::chrono::steady_clock::now();
  ctx.Wait();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  t.join();
  // The context is already done, so this returns the cancellation error at once instead of
  // sleeping for an hour.
  auto st = SleepFor(ctx, 1h);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Kind(), ErrorKind::Canceled);
}
