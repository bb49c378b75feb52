#pragma once
// The interception engine that parks calls for approval, with the approval time-out from the
// settings; approvals left open by an earlier run are swept at start.
#include <memory>

#include "base/lifecycle.hpp"
#include "cmd/corvd/daemon/store.hpp"
#include "intercept/engine.hpp"

namespace corvd::cmd {

class InterceptComponent : public base::Component {
 public:
  InterceptComponent(base::Lifecycle& lifecycle, const StoreComponent& store) : Component(lifecycle), store_(store) {}
  base::Status Start(const base::Context& ctx) override;
  void Stop(Deadline) override {}

  const std::shared_ptr<intercept::InterceptionEngine>& Engine() const { return engine_; }

 private:
  const StoreComponent& store_;
  std::shared_ptr<intercept::InterceptionEngine> engine_;
};

}  // namespace corvd::cmd
