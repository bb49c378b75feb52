#pragma once
// The policy engine and the ruleset resolver, loaded from the read pool at start. A table that
// cannot be loaded is logged and passed over: the engine runs with what it has.
#include <memory>

#include "base/lifecycle.hpp"
#include "cmd/corvd/daemon/store.hpp"
#include "policy/engine.hpp"
#include "policy/resolver.hpp"

namespace corvd::cmd {

class PolicyComponent : public base::Component {
 public:
  PolicyComponent(base::Lifecycle& lifecycle, const StoreComponent& store) : Component(lifecycle), store_(store) {}
  base::Status Start(const base::Context& ctx) override;
  void Stop(Deadline) override {}

  const std::shared_ptr<policy::PolicyEngine>& Engine() const { return engine_; }
  const std::shared_ptr<policy::RulesetResolver>& Resolver() const { return resolver_; }

 private:
  const StoreComponent& store_;
  std::shared_ptr<policy::PolicyEngine> engine_;
  std::shared_ptr<policy::RulesetResolver> resolver_;
};

}  // namespace corvd::cmd
