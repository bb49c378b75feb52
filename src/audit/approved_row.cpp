/*
 * Stores an approved call's audit row synchronously, so the caller learns whether it was written.
 * When no transaction can begin, the entry goes to the engine's queue instead and the call still
 * succeeds; a failed insert or commit is returned as an error.
 */
#include "audit/approved_row.hpp"

#include <fmt/format.h>

#include "audit/chain.hpp"
#include "audit/engine.hpp"
#include "db/pool.hpp"
#include "db/queries_audit.hpp"
#include "db/tx.hpp"

namespace corvd::audit {

base::Status WriteApprovedRow(const base::Context& ctx, AuditEngine& engine, db::Pool* pool, const AuditEntry& entry,
                              std::string_view approvalToken, const ApprovedRowWarn& warn) {
  const std::string_view what = entry.Decision == kDecisionAlwaysAllow ? "always-allow call" : "approved call";
  base::Result<std::unique_ptr<db::Tx>> tx =
      pool ? pool->BeginTx(ctx) : base::Result<std::unique_ptr<db::Tx>>(base::Fail("no write pool"));
  if (!tx) {
    if (warn) warn(fmt::format("audit: failed to begin tx for {}", what), tx.error().Message());
    // LogAsync tells the subscribers itself, so this path must not notify them again.
    engine.LogAsync(entry);
    return base::Ok();
  }
  // The chain link is read inside the transaction, so no other row lands between it and the insert.
  db::InsertAuditEntryParams row = ToInsertParams(entry, ComputeAuditPrevHash(ctx, **tx));
  row.direction = "outbound";
  row.zaza_token = db::NullString::FromNonEmpty(std::string(approvalToken));
  if (auto st = db::AuditQueries(**tx).InsertAuditEntry(ctx, row); !st) {
    (void)(*tx)->Rollback();
    return base::WrapFail(fmt::format("audit: failed to log {}", what), st.error());
  }
  if (auto st = (*tx)->Commit(); !st)
    return base::WrapFail(fmt::format("audit: failed to commit {} audit", what), st.error());
  // Only after the commit, so subscribers are not told of a row that was rolled back.
  engine.NotifySubscribers(entry);
  return base::Ok();
}

}  // namespace corvd::audit
