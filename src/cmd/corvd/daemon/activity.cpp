#include "cmd/corvd/daemon/activity.hpp"

#include "hub/audit_forwarder.hpp"
#include "notify/notifier.hpp"

namespace corvd::cmd {

base::Status ActivityComponent::Start(const base::Context& ctx) {
  auto [runCtx, cancel] = base::WithCancel(ctx);
  cancel_ = cancel;
  hub_ = std::make_shared<hub::Hub>(notify::Desktop());
  loop_ = std::jthread([hub = hub_, runCtx] { hub->Run(runCtx); });
  if (auto* engine = audit_.Engine()) {
    auto entries = std::make_shared<audit::EntryQueue>(hub::kQueueCapacity);
    engine->Subscribe(entries);
    // Ends with its context, or when the hub's loop has ended while it waits for room.
    forwarder_ = std::jthread([entries, hub = hub_, runCtx] { hub::ForwardAudit(runCtx, *entries, *hub); });
  }
  return base::Ok();
}

void ActivityComponent::Stop(Deadline) {
  cancel_();
  if (forwarder_.joinable()) forwarder_.join();
  if (loop_.joinable()) loop_.join();
}

}  // namespace corvd::cmd
