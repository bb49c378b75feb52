#pragma once
// OptimizerUpkeep: the token optimizer's background work and its settings cache. The usage
// counted in memory is flushed to the store every interval (then "stats.tick" with the totals
// goes to the hub) and once more at shutdown; old usage rows are rolled up and the optimizer's
// caches swept; when settings say an optimizer policy changed, the cached settings of the
// rulesets it may touch are dropped.
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "base/context.hpp"
#include "base/optional_ref.hpp"
#include "db/db.hpp"
#include "gateway/config.hpp"
#include "gateway/settings_changed.hpp"

namespace corvd::optimizer {
class Optimizer;
}

namespace corvd::gateway {

class OptimizerUpkeep {
 public:
  // The tasks end with life, with Stop, or with the context each was started with. Without a
  // store the usage stays in memory.
  OptimizerUpkeep(optimizer::Optimizer& optimizer, SettingsChanged& settings, base::OptionalRef<db::DB> database,
                  const base::Context& life, LineLogger log, HubSink hub);
  ~OptimizerUpkeep();
  OptimizerUpkeep(const OptimizerUpkeep&) = delete;
  OptimizerUpkeep& operator=(const OptimizerUpkeep&) = delete;

  // The usage flush (every interval; then "stats.tick" with the totals to the hub).
  void StartUsageRecorder(const base::Context& ctx, std::chrono::nanoseconds interval = std::chrono::seconds(60));
  // The roll-up with the cache sweep (at once, then every interval); nothing without a store.
  void StartUsageRollup(const base::Context& ctx, std::chrono::nanoseconds interval = std::chrono::hours(1));
  // Writes the usage counted since the last flush (at shutdown, while the store is open).
  void FlushUsage(const base::Context& ctx);
  // Ends the tasks and waits for them.
  void Stop();

 private:
  void startTask(std::function<void(const base::Context&)> fn);
  // Drops the cached optimizer settings the change may make stale.
  void dropSettings(const SettingsChange& change);

  optimizer::Optimizer& optimizer_;
  const base::OptionalRef<db::DB> database_;
  const LineLogger log_;
  const HubSink hub_;
  base::Context taskLife_;
  base::CancelFunc stop_;
  std::mutex tasksMu_;
  std::vector<std::jthread> tasks_;  // joined before the rest goes
  // Last: ended before the members its listener uses.
  SettingsChanged::Subscription optimizerSettings_;
};

}  // namespace corvd::gateway
