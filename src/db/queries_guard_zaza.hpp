#pragma once
// The guard's receipts, access requests and the identity rules an approval adds
// (queries/guard_zaza.sql).
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "db/dbtx.hpp"
#include "db/rows_guard_zaza.hpp"

namespace corvd::db {

class GuardZAZAQueries {
 public:
  explicit GuardZAZAQueries(DBTX& db) : db_(&db) {}

  // Every column but created_at, which the store sets.
  base::Status InsertZAZAReceipt(const base::Context& ctx, const ZAZAReceiptRow& r);
  base::Result<ZAZAReceiptRow> GetZAZAReceipt(const base::Context& ctx, std::string_view receiptId);
  // Oldest created_at first; empty is "[]".
  base::Result<std::vector<ZAZAReceiptRow>> ListZAZAReceiptsBySession(const base::Context& ctx,
                                                                      std::string_view sessionId);
  // Receipts created more than 90 days ago.
  base::Status DeleteExpiredZAZAReceipts(const base::Context& ctx);

  base::Status InsertGuardAccessRequest(const base::Context& ctx, std::string_view id, std::string_view sub,
                                        std::string_view iss, std::string_view email, std::string_view toolsJSON,
                                        std::string_view message);
  // Newest created_at first; status "" lists all.
  base::Result<std::vector<GuardAccessRequestRow>> ListGuardAccessRequests(const base::Context& ctx,
                                                                           std::string_view status);
  // Decides a pending request; the store's no-rows error when none is pending under that id.
  base::Result<std::string> DecideGuardAccessRequest(const base::Context& ctx, std::string_view status,
                                                     std::string_view decidedBy, const NullString& rulesetId,
                                                     std::string_view id);
  base::Result<std::string> GetGuardAccessRequesterEmail(const base::Context& ctx, std::string_view id);
  base::Status InsertGuardIdentityRule(const base::Context& ctx, std::string_view id, std::string_view claimKey,
                                       std::string_view op, std::string_view value, std::string_view rulesetId,
                                       int64_t priority);

 private:
  DBTX* db_;
};

}  // namespace corvd::db
