#include "db/queries_audit.hpp"

#include "db/collect.hpp"
#include "db/statements.hpp"

namespace corvd::db {

using typed::Exec;
using typed::Many;
using typed::MaybeMany;
using typed::One;

base::Status AuditQueries::InsertAuditEntry(const base::Context& ctx, const InsertAuditEntryParams& p) {
  return Exec(*db_, ctx, Sql("InsertAuditEntry"), p.id, p.server_id, p.tool_name, p.arguments, p.decision,
              p.deny_reason, p.access_mode, p.session_id, p.agent_pwd, p.org_subdomain, p.scanner_action,
              p.sensitive_patterns, p.direction, p.prev_hash, p.zaza_token, p.exec_session_id, p.llm_tool_use_id,
              p.correlation_mismatch);
}

base::Result<std::vector<AuditLog>> AuditQueries::ListAuditEntries(const base::Context& ctx, int64_t limit) {
  // Ten columns into the eleven of AuditLog: org_subdomain keeps its absent value.
  return CollectRows<AuditLog>(
      *db_, ctx, Sql("ListAuditEntries"),
      [](Rows& rows, AuditLog& r) {
        return rows.Scan(r.id, r.server_id, r.tool_name, r.arguments, r.decision, r.deny_reason, r.access_mode,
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

base::Result<GetAuditSummaryRow> AuditQueries::GetAuditSummary(const base::Context& ctx, std::string_view window) {
  return One<GetAuditSummaryRow>(*db_, ctx, Sql("GetAuditSummary"), window);
}

base::Result<GetMostActiveServerRow> AuditQueries::GetMostActiveServer(const base::Context& ctx,
                                                                       std::string_view window) {
  return One<GetMostActiveServerRow>(*db_, ctx, Sql("GetMostActiveServer"), window);
}

base::Result<std::vector<GetTopDeniedToolsRow>> AuditQueries::GetTopDeniedTools(const base::Context& ctx,
                                                                                std::string_view window) {
  return Many<GetTopDeniedToolsRow>(*db_, ctx, Sql("GetTopDeniedTools"), window);
}

}  // namespace corvd::db
