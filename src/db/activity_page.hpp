#pragma once
// One page of the activity feed. A client pages on by passing the created_at of a page's last
// row as the next page's `before`, so a page never ends inside a run of rows that share one
// created_at: it stops before such a run, and a run longer than the page is served whole.
// Every row is then on exactly one page, however many rows share a millisecond.
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "db/dbtx.hpp"
#include "db/rows_audit.hpp"

namespace corvd::db {

struct ActivityPage {
  std::vector<AuditLogFiltered> rows;
  bool hasMore = false;  // older rows match the filters
};

// p.limit is the page size (at least 1).
base::Result<ActivityPage> ReadActivityPage(DBTX& db, const base::Context& ctx,
                                            const ListAuditEntriesFilteredParams& p);

}  // namespace corvd::db
