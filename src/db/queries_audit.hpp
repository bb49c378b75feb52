#pragma once
// Statements of the audit log (queries/audit.sql): the insert of the hash-chained rows, the
// newest-first lists of the activity feed and the 24-hour summary. The table refuses every
// UPDATE and DELETE through its triggers, so no statement here changes a row once written.
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "db/dbtx.hpp"
#include "db/rows_audit.hpp"
#include "db/typed.hpp"

namespace corvd::db {

class AuditQueries {
 public:
  explicit AuditQueries(DBTX& db) : db_(&db) {}

  base::Status InsertAuditEntry(const base::Context& ctx, const InsertAuditEntryParams& p);
  // The newest rows, at most limit; org_subdomain is not read. An empty result is "[]".
  base::Result<std::vector<AuditLog>> ListAuditEntries(const base::Context& ctx, int64_t limit);
  // The activity feed's rows: newest first by created_at, rows of one created_at latest
  // inserted first; before is read as a time and compared at the stored precision (a text
  // that is no time matches nothing); empty filters are off. An empty result is an absent list.
  // ReadActivityPage (activity_page.hpp) cuts pages from it.
  base::Result<OptionalList<AuditLogFiltered>> ListAuditEntriesFiltered(const base::Context& ctx,
                                                                        const ListAuditEntriesFilteredParams& p);
  // Every row with the same filters whose created_at is exactly createdAt, in the same order.
  base::Result<std::vector<AuditLogFiltered>> ListAuditRunFiltered(const base::Context& ctx,
                                                                   const ListAuditEntriesFilteredParams& p,
                                                                   std::string_view createdAt);
  // window is a SQLite time modifier such as "-24 hours"; rows count from the second the
  // window starts.
  base::Result<GetAuditSummaryRow> GetAuditSummary(const base::Context& ctx, std::string_view window);
  // The no-rows error when the window holds no row.
  base::Result<GetMostActiveServerRow> GetMostActiveServer(const base::Context& ctx, std::string_view window);
  // At most five tools, most denials first. An empty result is "[]".
  base::Result<std::vector<GetTopDeniedToolsRow>> GetTopDeniedTools(const base::Context& ctx, std::string_view window);

  // Hash chain: the row written last (by row number), which the next row links to.
  base::Result<AuditChainTailRow> GetLatestAuditChainRow(const base::Context& ctx);
  // Every row in writing order, handed to onRow as it is read; onRow returns true to go on.
  base::Status EachAuditChainRow(const base::Context& ctx, const std::function<bool(AuditChainRow&&)>& onRow);
  // InsertAuditEntry with the row's time given, for entries written later than they happened.
  base::Status InsertAuditEntryAt(const base::Context& ctx, const InsertAuditEntryParams& p,
                                  std::string_view createdAt);
  base::Result<int64_t> CountAuditEntriesByID(const base::Context& ctx, std::string_view id);
  // A savepoint around one row of a batch, so that a failing row is undone alone.
  base::Status SavepointAuditRow(const base::Context& ctx);
  base::Status RollbackToAuditRow(const base::Context& ctx);
  base::Status ReleaseAuditRow(const base::Context& ctx);

 private:
  DBTX* db_;
};

}  // namespace corvd::db
