#pragma once
// The audit forwarder: drains the audit engine's subscriber queue into the hub, each entry as
// its bare JSON object. The one producer of hub messages that waits while the hub's queue is
// full; it ends with its context, or once the hub's loop has ended. Entries its queue refused
// meanwhile reach every client as one "missed_events" notice.
#include <memory>

#include "audit/queue.hpp"
#include "base/context.hpp"
#include "hub/hub.hpp"

namespace corvd::hub {

void ForwardAudit(const base::Context& ctx, audit::EntryQueue& entries, Hub& hub);

}  // namespace corvd::hub
