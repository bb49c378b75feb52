#include "hub/audit_forwarder.hpp"

#include "audit/entry.hpp"
#include "hub/send_queue.hpp"
#include "scanner/redact.hpp"

namespace corvd::hub {

void ForwardAudit(const base::Context& ctx, audit::EntryQueue& entries, Hub& hub) {
  while (auto entry = entries.Pop(ctx)) {
    // The live feed shows credentials in a call's arguments masked, as the history does.
    entry->Arguments = scanner::RedactArguments(entry->Arguments);
    if (!hub.BroadcastWait(audit::Marshal(*entry))) return;
    // Entries the request path could not queue while this thread waited for the hub: every
    // viewer missed them, and is told so, as a viewer too slow for the hub is.
    if (auto lost = entries.TakeRefused(); lost > 0 && !hub.BroadcastWait(MissedEventsNotice(lost))) return;
  }
}

}  // namespace corvd::hub
