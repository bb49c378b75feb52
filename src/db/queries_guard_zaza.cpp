/*
 * Runs the named SQL statements behind receipts, access requests and identity rules on the handle
 * given at construction. Each method fetches its text with Sql(name) and picks a helper by the
 * shape of the answer: typed::Exec where only success matters, typed::One for a single row or
 * value, typed::Many for a list. Arguments are bound by position, so their order in a call must
 * follow the placeholders of the statement. The object keeps only a pointer, so the DBTX must
 * outlive it.
 */
#include "db/queries_guard_zaza.hpp"

#include "db/statements.hpp"
#include "db/typed.hpp"

namespace corvd::db {

base::Status GuardZAZAQueries::InsertZAZAReceipt(const base::Context& ctx, const ZAZAReceiptRow& r) {
  // Swapping two fields of the same type would still compile and would store them in each other's
  // columns.
  return typed::Exec(*db_, ctx, Sql("InsertZAZAReceipt"), r.receipt_id, r.session_id, r.prev_hash, r.timestamp,
                     r.caller, r.caller_tier, r.agent_depth, r.tool, r.arguments_hash, r.decision, r.decided_by,
                     r.decided_at, r.approval_token_id, r.signature);
}

base::Result<ZAZAReceiptRow> GuardZAZAQueries::GetZAZAReceipt(const base::Context& ctx, std::string_view receiptId) {
  return typed::One<ZAZAReceiptRow>(*db_, ctx, Sql("GetZAZAReceipt"), receiptId);
}

base::Result<std::vector<ZAZAReceiptRow>> GuardZAZAQueries::ListZAZAReceiptsBySession(const base::Context& ctx,
                                                                                      std::string_view sessionId) {
  return typed::Many<ZAZAReceiptRow>(*db_, ctx, Sql("ListZAZAReceiptsBySession"), sessionId);
}

base::Status GuardZAZAQueries::DeleteExpiredZAZAReceipts(const base::Context& ctx) {
  // No cutoff is passed: the age limit is part of the statement, so a different retention means
  // changing the SQL.
  return typed::Exec(*db_, ctx, Sql("DeleteExpiredZAZAReceipts"));
}

base::Status GuardZAZAQueries::InsertGuardAccessRequest(const base::Context& ctx, std::string_view id,
                                                        std::string_view sub, std::string_view iss,
                                                        std::string_view email, std::string_view toolsJSON,
                                                        std::string_view message) {
  return typed::Exec(*db_, ctx, Sql("InsertGuardAccessRequest"), id, sub, iss, email, toolsJSON, message);
}

base::Result<std::vector<GuardAccessRequestRow>> GuardZAZAQueries::ListGuardAccessRequests(const base::Context& ctx,
                                                                                           std::string_view status) {
  // status fills two placeholders, each needing its own argument; with "" both get the empty text
  // and nothing is filtered out.
  return typed::Many<GuardAccessRequestRow>(*db_, ctx, Sql("ListGuardAccessRequests"), status, status);
}

base::Result<std::string> GuardZAZAQueries::DecideGuardAccessRequest(const base::Context& ctx, std::string_view status,
                                                                     std::string_view decidedBy,
                                                                     const NullString& rulesetId, std::string_view id) {
  // The statement returns a text, so One is used instead of Exec: a request already decided yields
  // no row, and a second decision comes back as an error and not as a silent success. A null
  // rulesetId lets a decision be made without naming a ruleset.
  return typed::One<std::string>(*db_, ctx, Sql("DecideGuardAccessRequest"), status, decidedBy, rulesetId, id);
}

base::Result<std::string> GuardZAZAQueries::GetGuardAccessRequesterEmail(const base::Context& ctx,
                                                                         std::string_view id) {
  return typed::One<std::string>(*db_, ctx, Sql("GetGuardAccessRequesterEmail"), id);
}

base::Status GuardZAZAQueries::InsertGuardIdentityRule(const base::Context& ctx, std::string_view id,
                                                       std::string_view claimKey, std::string_view op,
                                                       std::string_view value, std::string_view rulesetId,
                                                       int64_t priority) {
  // The first five arguments are all text, so the compiler can't catch a swap of, say, claimKey
  // and value.
  return typed::Exec(*db_, ctx, Sql("InsertGuardIdentityRule"), id, claimKey, op, value, rulesetId, priority);
}

}  // namespace corvd::db
