// The lifecycle: declaration order is start order, and stops run last first.
#include "base/lifecycle.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

using namespace corvd;

namespace {

// Records its start and stop in a shared journal; fails its start when told to.
class Recorder : public base::Component {
 public:
  // Passing the lifecycle to the base constructor is the sole link between the two, so the order
  // of construction fixes the order of starts.
  Recorder(base::Lifecycle& l, std::vector<std::string>& journal, std::string name, bool fail = false)
      : Component(l), journal_(journal), name_(std::move(name)), fail_(fail) {}
  // The entry goes into the journal before the failure is returned, so a start that fails still
  // shows up as attempted.
  base::Status Start(const base::Context&) override {
    journal_.push_back("start " + name_);
    if (fail_) return base::Fail(name_ + " failed");
    return base::Ok();
  }
  void Stop(Deadline) override { journal_.push_back("stop " + name_); }

 private:
  std::vector<std::string>& journal_;
  std::string name_;
  bool fail_;
};

// Members are built in the order they are declared: the lifecycle must come first because the
// recorders take it by reference, and a, b, c then join in that order. Destruction runs backwards,
// so the lifecycle also outlives them.
struct Root {
  explicit Root(std::vector<std::string>& j, bool failB = false)
      : a(lifecycle, j, "a"), b(lifecycle, j, "b", failB), c(lifecycle, j, "c") {}
  base::Lifecycle lifecycle;
  Recorder a;
  Recorder b;
  Recorder c;
};

}  // namespace

TEST(Lifecycle, StartsInDeclarationOrderAndStopsInReverse) {
  std::vector<std::string> journal;
  Root root(journal);
  ASSERT_TRUE(root.lifecycle.Start(base::Context::Background()));
  root.lifecycle.Stop(std::chrono::steady_clock::now());
  root.lifecycle.Stop(std::chrono::steady_clock::now());  // a second stop does nothing
  EXPECT_EQ(journal, (std::vector<std::string>{"start a", "start b", "start c", "stop c", "stop b", "stop a"}));
}

TEST(Lifecycle, AFailedStartStopsWhatWasStartedAndNothingAfter) {
  std::vector<std::string> journal;
  Root root(journal, /*failB=*/true);
  auto st = root.lifecycle.Start(base::Context::Background());
  // The failure of b comes back as the result of the whole start, with its message unchanged. The
  // journal below has no entry for c, neither a start nor a stop.
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "b failed");
  root.lifecycle.Stop(std::chrono::steady_clock::now());
  // The failed component is stopped too: it may have begun something.
  EXPECT_EQ(journal, (std::vector<std::string>{"start a", "start b", "stop b", "stop a"}));
}

TEST(Lifecycle, StagesRunTheirStepsInPlace) {
  std::vector<std::string> journal;
  base::Lifecycle lifecycle;
  Recorder first(lifecycle, journal, "first");
  // A stage takes its place in the order by where it is constructed, just as a component does.
  // This one has no stop step, so stopping passes over it without a trace.
  base::Stage startOnly(lifecycle, [&](const base::Context&) {
    journal.push_back("start step");
    return base::Ok();
  });
  // The empty braces stand for a missing start step. Starting must skip it and go on to "last",
  // while its stop step still runs between "last" and "first".
  base::Stage stopOnly(lifecycle, {}, [&](base::Component::Deadline) { journal.push_back("stop step"); });
  Recorder last(lifecycle, journal, "last");
  ASSERT_TRUE(lifecycle.Start(base::Context::Background()));
  lifecycle.Stop(std::chrono::steady_clock::now());
  EXPECT_EQ(journal, (std::vector<std::string>{"start first", "start step", "start last", "stop last", "stop step",
                                               "stop first"}));
}

TEST(Lifecycle, TaskEndsWithItsStopAndIsJoined) {
  base::Lifecycle lifecycle;
  std::atomic<bool> sawEnd{false};
  // The task blocks until its context ends and sets the flag as its final act, so a set flag
  // proves that the body ran to its end.
  base::Task task(lifecycle, [&](const base::Context& ctx) {
    ctx.Wait();
    sawEnd = true;
  });
  ASSERT_TRUE(lifecycle.Start(base::Context::Background()));
  // Nothing has ended the context yet, so the task must still be blocked. This also shows that
  // starting does not wait for the task body to return.
  EXPECT_FALSE(task.Finished());
  lifecycle.Stop(std::chrono::steady_clock::now());
  // Stop returned only once the task had returned.
  EXPECT_TRUE(sawEnd);
  EXPECT_TRUE(task.Finished());
}

TEST(Lifecycle, TaskEndsWithTheStartContext) {
  base::Lifecycle lifecycle;
  base::Task task(lifecycle, [](const base::Context& ctx) { ctx.Wait(); });
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  ASSERT_TRUE(lifecycle.Start(ctx));
  // Cancelling the context given to Start must reach the context the task waits on, without a call
  // to Stop.
  cancel();
  // The task ends on its own thread, so its end is polled for: 500 rounds of 10 ms allow about 5
  // seconds before the check below fails.
  for (int i = 0; i < 500 && !task.Finished(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(task.Finished());
  lifecycle.Stop(std::chrono::steady_clock::now());
}
