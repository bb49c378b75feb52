/*
 * Runs the named statements of the approval queue, binding each method's arguments by position
 * through the typed helpers. A row enters through one of three inserts, shows in the pending list
 * until its status is set, and then appears among the recent decisions. No state is kept here
 * beyond the database handle, so several calls form one unit only if the caller passes a
 * transaction.
 */
#include "db/queries_approvals.hpp"

#include "db/statements.hpp"
#include "db/typed.hpp"

namespace corvd::db {

namespace {

// The lists select event_type last; the row type carries it after client_id.
auto PendingApprovalColumns(PendingApproval& r) {
  // The tie holds references into r, so reading a row fills it in place. Its order has to follow
  // the select lists: the eleventh column read lands in event_type, wherever the struct declares
  // that field.
  return std::tie(r.ref, r.server_id, r.tool_name, r.arguments, r.ruleset_id, r.client_id, r.status, r.created_at,
                  r.expires_at, r.decided_at, r.event_type);
}

}  // namespace

base::Status ApprovalQueries::UpsertPendingApproval(const base::Context& ctx, std::string_view ref,
                                                    std::string_view serverId, std::string_view toolName,
                                                    const NullString& arguments, std::string_view rulesetId,
                                                    std::string_view clientId, std::string_view expiresAt) {
  // Despite the name, a second call with the same ref does not replace the first row. Status,
  // creation time and event type are not bound, as the statement sets them itself.
  return typed::Exec(*db_, ctx, Sql("UpsertPendingApproval"), ref, serverId, toolName, arguments, rulesetId, clientId,
                     expiresAt);
}

base::Status ApprovalQueries::InsertInboundEvent(const base::Context& ctx, std::string_view ref,
                                                 std::string_view serverId, std::string_view toolName,
                                                 const NullString& arguments, std::string_view expiresAt) {
  return typed::Exec(*db_, ctx, Sql("InsertInboundEvent"), ref, serverId, toolName, arguments, expiresAt);
}

base::Status ApprovalQueries::InsertScannerDetection(const base::Context& ctx, std::string_view ref,
                                                     std::string_view serverId, std::string_view toolName,
                                                     const NullString& arguments, std::string_view rulesetId,
                                                     std::string_view expiresAt) {
  return typed::Exec(*db_, ctx, Sql("InsertScannerDetection"), ref, serverId, toolName, arguments, rulesetId,
                     expiresAt);
}

base::Result<std::vector<PendingApproval>> ApprovalQueries::ListPendingApprovals(const base::Context& ctx) {
  return typed::ManyAs<PendingApproval>(*db_, ctx, Sql("ListPendingApprovals"), PendingApprovalColumns);
}

base::Result<std::vector<PendingApproval>> ApprovalQueries::ListRecentDecisions(const base::Context& ctx,
                                                                                int64_t limit) {
  return typed::ManyAs<PendingApproval>(*db_, ctx, Sql("ListRecentDecisions"), PendingApprovalColumns, limit);
}

base::Status ApprovalQueries::UpdatePendingApprovalStatus(const base::Context& ctx, std::string_view status,
                                                          std::string_view ref) {
  // Status binds before ref, and both are string views, so swapped arguments would still compile.
  // A second decision on the same ref leaves the first in place and still returns success; a
  // caller who must know which decision won has to read the row.
  return typed::Exec(*db_, ctx, Sql("UpdatePendingApprovalStatus"), status, ref);
}

base::Status ApprovalQueries::DeletePendingApprovalByRef(const base::Context& ctx, std::string_view ref) {
  // Succeeds as well when no row has this ref.
  return typed::Exec(*db_, ctx, Sql("DeletePendingApprovalByRef"), ref);
}

}  // namespace corvd::db
