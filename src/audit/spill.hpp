#pragma once
// The spill file's line: the entry's JSON object with the time it was spilled as "created_at"
// (the table's own form, RFC 3339 UTC with milliseconds), so that a replayed row keeps it.
#include <string>

#include "audit/entry.hpp"
#include "base/timefmt.hpp"

namespace corvd::audit {

std::string SpillLine(const AuditEntry& entry, base::TimePoint spilledAt);

}  // namespace corvd::audit
