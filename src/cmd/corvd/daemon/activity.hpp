#pragma once
// The activity hub's loop, and the forwarder that feeds it the audit engine's entries, each on
// a thread of its own. Both end with the shutdown's context; the stop joins them.
#include <memory>
#include <thread>

#include "base/lifecycle.hpp"
#include "cmd/corvd/daemon/audit.hpp"
#include "hub/hub.hpp"

namespace corvd::cmd {

class ActivityComponent : public base::Component {
 public:
  ActivityComponent(base::Lifecycle& lifecycle, const AuditComponent& audit) : Component(lifecycle), audit_(audit) {}
  ~ActivityComponent() override { Stop({}); }
  base::Status Start(const base::Context& ctx) override;
  void Stop(Deadline) override;

  const std::shared_ptr<hub::Hub>& Hub() const { return hub_; }

 private:
  const AuditComponent& audit_;
  base::CancelFunc cancel_;
  std::shared_ptr<hub::Hub> hub_;
  std::jthread loop_;
  std::jthread forwarder_;
};

}  // namespace corvd::cmd
