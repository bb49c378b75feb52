#pragma once
// The audit engine: its flush loop runs from start until the stop (or the shutdown's context),
// and the stop waits until the queue is written and the spill file closed. Optional: when the
// engine cannot be built the daemon runs without it.
#include <memory>
#include <string>

#include "audit/engine.hpp"
#include "base/lifecycle.hpp"
#include "cmd/corvd/daemon/store.hpp"

namespace corvd::cmd {

class AuditComponent : public base::Component {
 public:
  AuditComponent(base::Lifecycle& lifecycle, const StoreComponent& store, std::string spillPath)
      : Component(lifecycle), store_(store), spillPath_(std::move(spillPath)) {}
  base::Status Start(const base::Context& ctx) override;
  // Waits without a time limit: what is queued must reach the store or the spill file.
  void Stop(Deadline) override;

  // Null when the engine could not be built.
  audit::AuditEngine* Engine() const { return engine_.get(); }

 private:
  const StoreComponent& store_;
  std::string spillPath_;
  base::CancelFunc cancel_;
  std::unique_ptr<audit::AuditEngine> engine_;
};

}  // namespace corvd::cmd
