/*
 * Writes the modes that a review puts on a tool and takes them away again on approval. The two
 * methods are single statements on whatever handle they were given, while ReleaseReviewHold runs
 * four statements in one transaction, so that either all of them take effect or none does.
 */
#include "db/queries_integrity_review.hpp"

#include "db/pool.hpp"
#include "db/statements.hpp"
#include "db/tx.hpp"
#include "db/typed.hpp"

namespace corvd::db {

base::Status IntegrityReviewQueries::EnableToolIfUnset(const base::Context& ctx, std::string_view id,
                                                       std::string_view rulesetId, std::string_view serverId,
                                                       std::string_view toolName) {
  // The first four values make up the new row; the last three repeat ruleset, server and tool for
  // the check that no mode exists yet.
  return typed::Exec(*db_, ctx, Sql("EnableToolIfUnset"), id, rulesetId, serverId, toolName, rulesetId, serverId,
                     toolName);
}

base::Status IntegrityReviewQueries::HoldToolForReview(const base::Context& ctx, std::string_view id,
                                                       std::string_view rulesetId, std::string_view serverId,
                                                       std::string_view toolName, std::string_view mode) {
  return typed::Exec(*db_, ctx, Sql("HoldToolForReview"), id, rulesetId, serverId, toolName, mode);
}

base::Status ReleaseReviewHold(const base::Context& ctx, Pool& pool, std::string_view id, std::string_view rulesetId,
                               std::string_view serverId, std::string_view toolName) {
  auto tx = pool.BeginTx(ctx);
  if (!tx) return std::unexpected(tx.error());
  // Passes success through; on failure it rolls back and drops the rollback's own result, so the
  // caller sees the error of the statement that failed.
  auto run = [&](base::Status st) -> bool {
    if (st) return true;
    (void)(*tx)->Rollback();
    return false;
  };
  // Holds that kept an earlier mode go first. What is still held afterwards has nothing to return
  // to and is left for the next two steps.
  base::Status st = typed::Exec(**tx, ctx, Sql("RestoreHeldPriorMode"), rulesetId, serverId, toolName);
  if (!run(st)) return st;
  // Ruleset and server are bound a second time to look for a whole-server mode; where one exists,
  // the tool gets no row of its own.
  st = typed::Exec(**tx, ctx, Sql("EnableHeldWithoutPrior"), rulesetId, serverId, toolName, rulesetId, serverId);
  if (!run(st)) return st;
  // The leftover hold must be gone before EnableToolIfUnset runs, as it would otherwise count as a
  // mode already set.
  st = typed::Exec(**tx, ctx, Sql("DeleteReviewHold"), rulesetId, serverId, toolName);
  if (!run(st)) return st;
  // Built on the transaction and not on the pool, so its check sees the changes made above.
  st = IntegrityReviewQueries(**tx).EnableToolIfUnset(ctx, id, rulesetId, serverId, toolName);
  if (!run(st)) return st;
  return (*tx)->Commit();
}

}  // namespace corvd::db
