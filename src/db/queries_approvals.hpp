#pragma once
// Statements of the pending approvals (queries/pending_approvals.sql). Inserts never overwrite a ref that exists, and a
// status changes only while it is "pending": the first insert and the first decision win.
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "db/dbtx.hpp"
#include "db/rows_approvals.hpp"
#include "db/types.hpp"

namespace corvd::db {

class ApprovalQueries {
 public:
  explicit ApprovalQueries(DBTX& db) : db_(&db) {}

  // A parked call: status "pending", event type "outbound_call", created now.
  base::Status UpsertPendingApproval(const base::Context& ctx, std::string_view ref, std::string_view serverId,
                                     std::string_view toolName, const NullString& arguments, std::string_view rulesetId,
                                     std::string_view clientId, std::string_view expiresAt);
  // A changed tool definition, with empty ruleset and client.
  base::Status InsertInboundEvent(const base::Context& ctx, std::string_view ref, std::string_view serverId,
                                  std::string_view toolName, const NullString& arguments, std::string_view expiresAt);
  // A secret-scanner finding sent to approval, with an empty client.
  base::Status InsertScannerDetection(const base::Context& ctx, std::string_view ref, std::string_view serverId,
                                      std::string_view toolName, const NullString& arguments,
                                      std::string_view rulesetId, std::string_view expiresAt);
  // Pending rows, oldest first. Empty is "[]".
  base::Result<std::vector<PendingApproval>> ListPendingApprovals(const base::Context& ctx);
  // Decided rows, latest decision first, at most limit. Empty is "[]".
  base::Result<std::vector<PendingApproval>> ListRecentDecisions(const base::Context& ctx, int64_t limit);
  // Sets the status and decision time of a row that is still pending; others stay as they are.
  base::Status UpdatePendingApprovalStatus(const base::Context& ctx, std::string_view status, std::string_view ref);
  base::Status DeletePendingApprovalByRef(const base::Context& ctx, std::string_view ref);

 private:
  DBTX* db_;
};

}  // namespace corvd::db
