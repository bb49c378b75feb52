/*
 * Writes and reads the hash-chained audit log through named statements whose values are bound
 * strictly by position. A writer reads the chain's tail, puts the link into prev_hash and inserts;
 * nothing here computes or checks a hash. If another insert falls between those two steps, two
 * rows link to the same predecessor, so they belong in one transaction. The remaining methods
 * serve the activity feed, the summaries and a walk over the whole chain.
 */
#include "db/queries_audit.hpp"

#include "db/statements.hpp"

namespace corvd::db {

using typed::Exec;
using typed::Many;
using typed::MaybeMany;
using typed::One;

base::Status AuditQueries::InsertAuditEntry(const base::Context& ctx, const InsertAuditEntryParams& p) {
  // Eighteen values in placeholder order. InsertAuditEntryAt binds the same eighteen and then
  // createdAt, so a new column has to be added to both lists and both statements.
  return Exec(*db_, ctx, Sql("InsertAuditEntry"), p.id, p.server_id, p.tool_name, p.arguments, p.decision,
              p.deny_reason, p.access_mode, p.session_id, p.agent_pwd, p.org_subdomain, p.scanner_action,
              p.sensitive_patterns, p.direction, p.prev_hash, p.zaza_token, p.exec_session_id, p.llm_tool_use_id,
              p.correlation_mismatch);
}

base::Result<std::vector<AuditLog>> AuditQueries::ListAuditEntries(const base::Context& ctx, int64_t limit) {
  // Ten columns into the eleven of AuditLog: org_subdomain keeps its absent value.
  return typed::ManyAs<AuditLog>(
      *db_, ctx, Sql("ListAuditEntries"),
      [](AuditLog& r) {
        // The order here is the select order; a column added to one must be added at the same
        // place in the other.
        return std::tie(r.id, r.server_id, r.tool_name, r.arguments, r.decision, r.deny_reason, r.access_mode,
                        r.session_id, r.agent_pwd, r.created_at);
      },
      limit);
}

base::Result<OptionalList<AuditLogFiltered>> AuditQueries::ListAuditEntriesFiltered(
    const base::Context& ctx, const ListAuditEntriesFilteredParams& p) {
  // Each text binds twice: once for the "switched off" test, once for the comparison.
  return MaybeMany<AuditLogFiltered>(*db_, ctx, Sql("ListAuditEntriesFiltered"), p.server_id, p.server_id, p.decision,
                                     p.decision, p.org_subdomain, p.org_subdomain, p.before, p.before, p.limit);
}

base::Result<std::vector<AuditLogFiltered>> AuditQueries::ListAuditRunFiltered(const base::Context& ctx,
                                                                               const ListAuditEntriesFilteredParams& p,
                                                                               std::string_view createdAt) {
  // Seven values: three filters bound twice, then the time. The before and limit fields of p are
  // ignored, so a run of rows sharing one created_at comes back whole, however long it is.
  return Many<AuditLogFiltered>(*db_, ctx, Sql("ListAuditRunFiltered"), p.server_id, p.server_id, p.decision,
                                p.decision, p.org_subdomain, p.org_subdomain, createdAt);
}

base::Result<GetAuditSummaryRow> AuditQueries::GetAuditSummary(const base::Context& ctx, std::string_view window) {
  return One<GetAuditSummaryRow>(*db_, ctx, Sql("GetAuditSummary"), window);
}

base::Result<GetMostActiveServerRow> AuditQueries::GetMostActiveServer(const base::Context& ctx,
                                                                       std::string_view window) {
  // A quiet window is reported as the no-rows error, which callers need to tell apart from a real
  // failure.
  return One<GetMostActiveServerRow>(*db_, ctx, Sql("GetMostActiveServer"), window);
}

base::Result<std::vector<GetTopDeniedToolsRow>> AuditQueries::GetTopDeniedTools(const base::Context& ctx,
                                                                                std::string_view window) {
  return Many<GetTopDeniedToolsRow>(*db_, ctx, Sql("GetTopDeniedTools"), window);
}

base::Result<AuditChainTailRow> AuditQueries::GetLatestAuditChainRow(const base::Context& ctx) {
  // An empty log gives the no-rows error, so the writer of the very first row has to expect it.
  return One<AuditChainTailRow>(*db_, ctx, Sql("GetLatestAuditChainRow"));
}

base::Status AuditQueries::EachAuditChainRow(const base::Context& ctx,
                                             const std::function<bool(AuditChainRow&&)>& onRow) {
  // Rows go to the callback one at a time instead of into a list, so memory use does not grow with
  // the log. Returning false ends the walk early.
  return typed::Each<AuditChainRow>(*db_, ctx, Sql("ListAuditChainRows"), onRow);
}

base::Status AuditQueries::InsertAuditEntryAt(const base::Context& ctx, const InsertAuditEntryParams& p,
                                              std::string_view createdAt) {
  return Exec(*db_, ctx, Sql("InsertAuditEntryAt"), p.id, p.server_id, p.tool_name, p.arguments, p.decision,
              p.deny_reason, p.access_mode, p.session_id, p.agent_pwd, p.org_subdomain, p.scanner_action,
              p.sensitive_patterns, p.direction, p.prev_hash, p.zaza_token, p.exec_session_id, p.llm_tool_use_id,
              p.correlation_mismatch, createdAt);
}

base::Result<int64_t> AuditQueries::CountAuditEntriesByID(const base::Context& ctx, std::string_view id) {
  return One<int64_t>(*db_, ctx, Sql("CountAuditEntriesByID"), id);
}

// The three savepoint calls must run on a transaction's handle. Given the pool itself, SAVEPOINT
// would open a transaction on a borrowed connection, and Pool::Put would roll it back as soon as
// the connection returned.
base::Status AuditQueries::SavepointAuditRow(const base::Context& ctx) {
  return Exec(*db_, ctx, Sql("SavepointAuditRow"));
}

// Undoes the row but leaves the savepoint in place, as SQLite does for ROLLBACK TO, so
// ReleaseAuditRow is still needed afterwards.
base::Status AuditQueries::RollbackToAuditRow(const base::Context& ctx) {
  return Exec(*db_, ctx, Sql("RollbackToAuditRow"));
}

base::Status AuditQueries::ReleaseAuditRow(const base::Context& ctx) {
  return Exec(*db_, ctx, Sql("ReleaseAuditRow"));
}

}  // namespace corvd::db
