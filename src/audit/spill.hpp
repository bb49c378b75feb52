#pragma once
// The line of the spill, retry and journal files: the entry's JSON object with its row's time as
// "created_at" (the table's own form, RFC 3339 UTC with milliseconds; the engine gives the time
// the call was answered), so that a replayed row keeps it.
#include <string>

#include "audit/entry.hpp"
#include "base/timefmt.hpp"

namespace corvd::audit {

std::string SpillLine(const AuditEntry& entry, base::TimePoint at);

}  // namespace corvd::audit
