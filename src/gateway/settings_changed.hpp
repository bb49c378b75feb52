#pragma once
// SettingsChanged: what a writer of stored settings tells the parts that keep a copy of them.
// The REST handlers say what they wrote; the optimizer's settings cache and the response
// scanner listen and drop or rebuild their copy, so no writer needs to know who reads.
// The daemon makes one and gives it to the gateway and the REST server.
#include <cstdint>
#include <functional>
#include <map>
#include <shared_mutex>
#include <string>

#include "base/context.hpp"

namespace corvd::gateway {

// What was written.
enum class SettingsArea {
  // Token optimizer policies (created, changed, deleted): any ruleset's settings may differ.
  OptimizerPolicies,
  // The optimizer policy one ruleset links to.
  RulesetOptimizerPolicy,
  // The response scanner's settings ("scanner_enabled", "scanner_action_<PATTERN>").
  Scanner,
};

struct SettingsChange {
  SettingsArea area;
  // The ruleset, for RulesetOptimizerPolicy.
  std::string rulesetId;
};

class SettingsChanged {
 public:
  using Listener = std::function<void(const base::Context&, const SettingsChange&)>;

  // Ends its listener's subscription when it goes; it must not outlive the signal.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&& other) noexcept;
    Subscription& operator=(Subscription&& other) noexcept;
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription();

   private:
    friend class SettingsChanged;
    Subscription(SettingsChanged* signal, uint64_t id) : signal_(signal), id_(id) {}
    SettingsChanged* signal_ = nullptr;
    uint64_t id_ = 0;
  };

  SettingsChanged() = default;
  SettingsChanged(const SettingsChanged&) = delete;
  SettingsChanged& operator=(const SettingsChanged&) = delete;

  [[nodiscard]] Subscription Listen(Listener listener);
  // Runs every listener on the caller's thread, in the order they subscribed, and returns once
  // all have run, so the writer's reply follows the new settings. A listener must not
  // subscribe or end a subscription from inside.
  void Notify(const base::Context& ctx, const SettingsChange& change) const;

 private:
  void drop(uint64_t id);

  // Held shared while listeners run: ending a subscription waits for a delivery under way, so
  // no listener runs after its owner has gone.
  mutable std::shared_mutex mu_;
  std::map<uint64_t, Listener> listeners_;
  uint64_t next_ = 1;
};

}  // namespace corvd::gateway
