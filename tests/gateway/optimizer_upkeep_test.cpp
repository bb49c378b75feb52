// The optimizer's upkeep as a part of its own: the roll-up and cache sweep at once and then
// every interval, failures logged, nothing started without a store, tasks ended by their own
// context or by Stop, the shutdown flush, the settings cache dropped on request, and the
// gateway's usage flush task with its "stats.tick".
#include "gateway/optimizer_upkeep.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "gateway_fixture.hpp"
#include "optimizer/optimizer.hpp"
#include "optimizer/token_optimizer.hpp"
#include "support/store.hpp"

using namespace corvd;
using namespace std::chrono_literals;

namespace {

// Counts what the upkeep asks of it; each step fails when told to.
class CountingOptimizer : public optimizer::Optimizer {
 public:
  // Atomic because the upkeep's tasks raise these from their own threads while the test polls
  // them. The plain members below are set before a task starts or used from the test's own thread.
  std::atomic<int> flushes{0}, rollups{0}, sweeps{0};
  bool fail = false;
  std::vector<std::string> invalidated;
  int cleared = 0;

  base::Status FlushUsage(const base::Context&) override { return step(flushes, "flush broke"); }
  base::Status RollupUsage(const base::Context&) override { return step(rollups, "rollup broke"); }
  base::Status SweepCaches(const base::Context&) override { return step(sweeps, "sweep broke"); }
  void InvalidateSettings(std::string_view rulesetId) override { invalidated.emplace_back(rulesetId); }
  void ClearSettings() override { ++cleared; }

 private:
  // Counts before failing, so the counters hold attempts, not successes.
  base::Status step(std::atomic<int>& n, const char* message) {
    ++n;
    if (fail) return base::Fail(message);
    return base::Ok();
  }
};

class OptimizerUpkeepTest : public corvd::testing::StoreTest {
 protected:
  // Builds the upkeep from the fixture's members, which outlive it. life_ is read at this call, so
  // a test that wants another life must assign it first. Log lines arrive from task threads and
  // are therefore collected under mu_.
  gateway::OptimizerUpkeep Make(bool withStore) {
    return gateway::OptimizerUpkeep(opt_, settings_, withStore ? db_.get() : nullptr, life_,
                                    [this](std::string_view l) {
                                      std::lock_guard lk(mu_);
                                      lines_.emplace_back(l);
                                    },
                                    {});
  }
  std::vector<std::string> Lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }
  // Polls up to 250 times at 20 ms, about 5 s, then asks once more, so a condition met during the
  // last sleep still counts.
  template <class F>
  static bool Eventually(F done) {
    for (int i = 0; i < 250 && !done(); ++i) std::this_thread::sleep_for(20ms);
    return done();
  }

  CountingOptimizer opt_;
  gateway::SettingsChanged settings_;
  base::Context life_ = base::Context::Background();
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// With an interval of an hour a second round cannot fall within the test, so the counts of one are
// exact. The sweep must run even though the roll-up before it failed.
TEST_F(OptimizerUpkeepTest, RollupAndSweepRunAtOnceAndFailuresAreLogged) {
  opt_.fail = true;
  auto upkeep = Make(true);
  upkeep.StartUsageRollup(ctx_, 1h);
  // Waits for the sweep because it comes second; by then the roll-up has been counted too.
  ASSERT_TRUE(Eventually([&] { return opt_.sweeps.load() == 1; }));
  EXPECT_EQ(opt_.rollups.load(), 1);
  // The counter rises before the failure is logged, so Stop must also wait for the task, or the
  // second line could be missing below.
  upkeep.Stop();  // ends the hour's wait
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "usage_recorder: rollup: rollup broke");
  EXPECT_EQ(lines[1], "gateway: optimizer cache sweep: sweep broke");
}

TEST_F(OptimizerUpkeepTest, WithoutAStoreNothingIsRolledUpOrFlushed) {
  auto upkeep = Make(false);
  // An interval of 10 ms would soon show a task that was started by mistake.
  upkeep.StartUsageRollup(ctx_, 10ms);
  upkeep.FlushUsage(ctx_);
  upkeep.Stop();
  EXPECT_EQ(opt_.rollups.load(), 0);
  EXPECT_EQ(opt_.flushes.load(), 0);
}

// Two flushes prove that the task repeats. The context is cancelled and the upkeep stopped before
// the count is taken, and 50 ms, five intervals, must then add nothing.
TEST_F(OptimizerUpkeepTest, TheRecorderFlushesEveryIntervalUntilItsContextEnds) {
  auto upkeep = Make(true);
  auto [ctx, cancel] = base::WithCancel(ctx_);
  upkeep.StartUsageRecorder(ctx, 10ms);
  ASSERT_TRUE(Eventually([&] { return opt_.flushes.load() >= 2; }));
  cancel();
  upkeep.Stop();
  const int flushed = opt_.flushes.load();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(opt_.flushes.load(), flushed);  // nothing runs after Stop
}

TEST_F(OptimizerUpkeepTest, ShutdownFlushLogsAFailure) {
  opt_.fail = true;
  auto upkeep = Make(true);
  // This flush runs in the caller, so the counter and the log can be read at once without polling.
  upkeep.FlushUsage(ctx_);
  EXPECT_EQ(opt_.flushes.load(), 1);
  EXPECT_EQ(Lines(), std::vector<std::string>{"usage_recorder: flush: flush broke"});
}

// Each area has its own effect: a change to one ruleset's policy drops that ruleset's entry, a
// change to the policies as a whole clears everything, and a scanner change does nothing. Results
// are read straight after Notify, so the handlers must run before it returns. No store is needed
// for this.
TEST_F(OptimizerUpkeepTest, SettingsCacheIsDroppedWhenItsSettingsChange) {
  auto upkeep = Make(false);
  settings_.Notify(ctx_, {gateway::SettingsArea::RulesetOptimizerPolicy, "rs1"});
  settings_.Notify(ctx_, {gateway::SettingsArea::OptimizerPolicies});
  settings_.Notify(ctx_, {gateway::SettingsArea::Scanner});
  EXPECT_EQ(opt_.invalidated, std::vector<std::string>{"rs1"});
  EXPECT_EQ(opt_.cleared, 1);
}

// ctx_ stays live here, so the end of life_ alone has to stop the task.
TEST_F(OptimizerUpkeepTest, TasksEndWithTheOwnersLife) {
  auto [life, endLife] = base::WithCancel(base::Context::Background());
  life_ = life;
  auto upkeep = Make(true);
  upkeep.StartUsageRecorder(ctx_, 10ms);
  ASSERT_TRUE(Eventually([&] { return opt_.flushes.load() >= 1; }));
  endLife();
  std::this_thread::sleep_for(50ms);  // a flush under way when the life ended completes
  const int flushed = opt_.flushes.load();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(opt_.flushes.load(), flushed);
  upkeep.Stop();
}

class UsageTasks : public corvd::testing::GatewayTest {};

TEST_F(UsageTasks, FlushTaskWritesRowsAndTicksAndShutdownFlushesTheRest) {
  // The test keeps its own shared pointer, since it records more usage after the gateway has taken
  // the dependencies.
  auto opt = std::make_shared<optimizer::TokenOptimizer>();
  auto deps = Deps();
  deps.optimizer = opt;
  gw_ = MakeGateway(std::move(deps));
  opt->Record("srv", "tool_calls", 2);
  auto [ctx, cancel] = base::WithCancel(ctx_);
  gw_->Upkeep().StartUsageRecorder(ctx, 50ms);
  // Generous waits: a loaded machine may run the 50 ms task seconds late.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (Int("SELECT COUNT(*) FROM token_usage_buckets") == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(Int("SELECT tool_calls FROM token_usage_buckets"), 2);
  bool ticked = false;
  // The tick is awaited separately from the row because it may reach the hub later. Both waits
  // share one deadline of 30 s.
  while (!ticked && std::chrono::steady_clock::now() < deadline) {
    for (const auto& m : Hub()) ticked = ticked || m.find("\"stats.tick\"") != std::string::npos;
    if (!ticked) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(ticked);
  cancel();
  // Gives a flush already under way time to finish, so that it cannot pick up the 5 recorded next.
  std::this_thread::sleep_for(100ms);
  opt->Record("srv", "tool_calls", 5);  // after the task ended: only the shutdown writes it
  gw_->Shutdown(ctx_);
  // The shutdown flush adds to the stored count, 2 + 5 = 7, where a replaced row would read 5.
  EXPECT_EQ(Int("SELECT tool_calls FROM token_usage_buckets"), 7);
}

}  // namespace
