#include "hub/audit_forwarder.hpp"

#include "audit/entry.hpp"
#include "scanner/redact.hpp"

namespace corvd::hub {

void ForwardAudit(const base::Context& ctx, audit::EntryQueue& entries, Hub& hub) {
  while (auto entry = entries.Pop(ctx)) {
    // The live feed shows credentials in a call's arguments masked, as the history does.
    entry->Arguments = scanner::RedactArguments(entry->Arguments);
    if (!hub.BroadcastWait(audit::Marshal(*entry))) return;
  }
}

}  // namespace corvd::hub
