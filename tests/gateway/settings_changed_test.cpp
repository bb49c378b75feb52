// The signal that stored settings changed: every listener hears each change on the writer's
// thread, and a listener whose subscription has ended hears nothing more.
#include "gateway/settings_changed.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

using namespace corvd;
using namespace std::chrono_literals;

namespace {

TEST(SettingsChanged, EveryListenerHearsEachChangeUntilItsSubscriptionEnds) {
  gateway::SettingsChanged signal;
  std::vector<std::string> heard;
  auto first = signal.Listen(
      [&](const base::Context&, const gateway::SettingsChange& c) { heard.push_back("first:" + c.rulesetId); });
  {
    auto second = signal.Listen(
        [&](const base::Context&, const gateway::SettingsChange& c) { heard.push_back("second:" + c.rulesetId); });
    signal.Notify(base::Context::Background(), {gateway::SettingsArea::RulesetOptimizerPolicy, "rs1"});
  }
  signal.Notify(base::Context::Background(), {gateway::SettingsArea::OptimizerPolicies});
  // A moved subscription still ends once, when its last holder goes.
  gateway::SettingsChanged::Subscription moved = std::move(first);
  signal.Notify(base::Context::Background(), {gateway::SettingsArea::Scanner, "x"});
  moved = {};
  signal.Notify(base::Context::Background(), {gateway::SettingsArea::Scanner, "y"});
  EXPECT_EQ(heard, (std::vector<std::string>{"first:rs1", "second:rs1", "first:", "first:x"}));
}

TEST(SettingsChanged, EndingASubscriptionWaitsForADeliveryUnderWay) {
  gateway::SettingsChanged signal;
  std::atomic<bool> inside{false}, done{false};
  auto sub = std::make_unique<gateway::SettingsChanged::Subscription>(
      signal.Listen([&](const base::Context&, const gateway::SettingsChange&) {
        inside = true;
        std::this_thread::sleep_for(100ms);
        done = true;
      }));
  std::jthread writer([&] { signal.Notify(base::Context::Background(), {gateway::SettingsArea::Scanner}); });
  while (!inside) std::this_thread::yield();
  sub.reset();
  // The listener's owner may go now: its delivery has finished.
  EXPECT_TRUE(done);
}

}  // namespace
