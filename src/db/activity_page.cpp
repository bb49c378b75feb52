#include "db/activity_page.hpp"

#include "db/queries_audit.hpp"

namespace corvd::db {

base::Result<ActivityPage> ReadActivityPage(DBTX& db, const base::Context& ctx,
                                            const ListAuditEntriesFilteredParams& p) {
  AuditQueries q(db);
  const auto pageSize = static_cast<size_t>(p.limit < 1 ? 1 : p.limit);
  ListAuditEntriesFilteredParams ahead = p;
  ahead.limit = static_cast<int64_t>(pageSize) + 1;  // one more row tells whether more exist
  auto read = q.ListAuditEntriesFiltered(ctx, ahead);
  if (!read) return std::unexpected(read.error());
  ActivityPage page;
  if (!*read) return page;
  std::vector<AuditLogFiltered>& rows = **read;
  if (rows.size() <= pageSize) {
    page.rows = std::move(rows);
    return page;
  }

  // The first row past the page decides: the rows of its created_at stay off this page.
  const std::string cut = rows[pageSize].created_at;
  size_t keep = pageSize;
  while (keep > 0 && rows[keep - 1].created_at == cut) --keep;
  if (keep > 0) {
    rows.resize(keep);
    page.rows = std::move(rows);
    page.hasMore = true;
    return page;
  }

  // The page is one run that goes on past it: serve the run whole.
  auto run = q.ListAuditRunFiltered(ctx, p, cut);
  if (!run) return std::unexpected(run.error());
  ListAuditEntriesFilteredParams older = p;
  older.before = cut;
  older.limit = 1;
  auto next = q.ListAuditEntriesFiltered(ctx, older);
  if (!next) return std::unexpected(next.error());
  page.rows = std::move(*run);
  page.hasMore = next->has_value();
  return page;
}

}  // namespace corvd::db
