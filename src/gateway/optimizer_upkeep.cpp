/*
 * Runs the token optimizer's periodic work on threads of its own and drops cached settings when a
 * change is announced. Each task gets a context derived from the constructor's life, so a single
 * cancel in Stop reaches them all, and its loop also ends with the context passed to its Start
 * call. Store failures inside a loop are logged and the next round tries again. The settings
 * listener works apart from the tasks and touches only the optimizer's cache.
 */
#include "gateway/optimizer_upkeep.hpp"

#include <boost/json.hpp>

#include "gateway/sinks.hpp"
#include "optimizer/optimizer.hpp"

namespace corvd::gateway {

OptimizerUpkeep::OptimizerUpkeep(optimizer::Optimizer& optimizer, SettingsChanged& settings,
                                 base::OptionalRef<db::DB> database, const base::Context& life, LineLogger log,
                                 HubSink hub)
    : optimizer_(optimizer), database_(database), log_(std::move(log)), hub_(std::move(hub)) {
  auto [ctx, cancel] = base::WithCancel(life);
  taskLife_ = ctx;
  stop_ = cancel;
  optimizerSettings_ =
      settings.Listen([this](const base::Context&, const SettingsChange& change) { dropSettings(change); });
}

OptimizerUpkeep::~OptimizerUpkeep() {
  Stop();
}

void OptimizerUpkeep::Stop() {
  // Cancelled before the join: the loops leave only when their context ends, so joining first
  // would wait forever.
  stop_();
  std::vector<std::jthread> tasks;
  {
    std::lock_guard lk(tasksMu_);
    // Swapped out so that the join runs without tasksMu_ held. A second Stop finds an empty list,
    // which lets the destructor follow an explicit Stop.
    tasks.swap(tasks_);
  }
  tasks.clear();  // joins
}

void OptimizerUpkeep::startTask(std::function<void(const base::Context&)> fn) {
  std::lock_guard lk(tasksMu_);
  tasks_.emplace_back([fn = std::move(fn), life = taskLife_] { fn(life); });
}

void OptimizerUpkeep::StartUsageRecorder(const base::Context& ctx, std::chrono::nanoseconds interval) {
  startTask([this, ctx, interval](const base::Context& life) {
    auto [taskCtx, cancel] = base::WithCancel(life);
    // taskCtx descends from life alone, so the end of ctx has to be passed on to it here.
    auto stop = ctx.OnDone([cancel = cancel] { cancel(); });
    // Waits first, so the first flush comes one interval after the start. When the context ends,
    // the loop leaves without a last flush; FlushUsage covers what was counted since.
    while (!taskCtx.WaitFor(interval)) {
      if (database_) {
        if (auto st = optimizer_.FlushUsage(taskCtx); !st)
          WriteLine(log_, fmt::format("usage_recorder: flush: {}", st.error().Message()));
      }
      // The totals go out without a store too, and also after a failed flush.
      if (hub_) {
        boost::json::object totals;
        for (const auto& [name, n] : optimizer_.UsageTotals()) totals[name] = n;
        OfferHub(hub_, "stats.tick", totals);
      }
    }
  });
}

void OptimizerUpkeep::StartUsageRollup(const base::Context& ctx, std::chrono::nanoseconds interval) {
  if (!database_) return;
  startTask([this, ctx, interval](const base::Context& life) {
    auto [taskCtx, cancel] = base::WithCancel(life);
    auto stop = ctx.OnDone([cancel = cancel] { cancel(); });
    do {
      if (auto st = optimizer_.RollupUsage(taskCtx); !st)
        WriteLine(log_, fmt::format("usage_recorder: rollup: {}", st.error().Message()));
      // Expired results and old read-more pages go, so the store does not grow without bound.
      if (auto st = optimizer_.SweepCaches(taskCtx); !st)
        WriteLine(log_, fmt::format("gateway: optimizer cache sweep: {}", st.error().Message()));
    } while (!taskCtx.WaitFor(interval));
  });
}

void OptimizerUpkeep::FlushUsage(const base::Context& ctx) {
  if (!database_) return;
  if (auto st = optimizer_.FlushUsage(ctx); !st)
    WriteLine(log_, fmt::format("usage_recorder: flush: {}", st.error().Message()));
}

void OptimizerUpkeep::dropSettings(const SettingsChange& change) {
  switch (change.area) {
    case SettingsArea::OptimizerPolicies:
      // Every ruleset that links the policy reads the new values at its next call.
      optimizer_.ClearSettings();
      break;
    case SettingsArea::RulesetOptimizerPolicy:
      // Only the ruleset named in the change is dropped; the others keep their cached settings.
      optimizer_.InvalidateSettings(change.rulesetId);
      break;
    case SettingsArea::Scanner:
      break;
  }
}

}  // namespace corvd::gateway
