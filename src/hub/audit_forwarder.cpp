#include "hub/audit_forwarder.hpp"

#include "audit/entry.hpp"

namespace corvd::hub {

void ForwardAudit(const base::Context& ctx, audit::EntryQueue& entries, Hub& hub) {
  while (auto entry = entries.Pop(ctx)) {
    if (!hub.BroadcastWait(audit::Marshal(*entry))) return;
  }
}

}  // namespace corvd::hub
