#pragma once
// The audit log's hash chain. Every row's prev_hash is the chain hash of the row inserted just
// before it (by row number); the first row carries "sha256:GENESIS". A row's chain hash is the
// SHA-256 of a canonical JSON object of six of its columns. Every writer of audit rows and the
// verifier compute it here, so the chain is the same everywhere.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "db/dbtx.hpp"
#include "db/rows_audit.hpp"

namespace corvd::audit {

inline constexpr std::string_view kGenesisHash = "sha256:GENESIS";

// {"id":…,"server_id":…,"tool_name":…,"arguments":…,"decision":…,"created_at":…}, compact, with
// the chain's fixed string escapes (HTML characters, U+2028/9 and invalid UTF-8 included).
std::string CanonicalChainJSON(std::string_view id, std::string_view serverId, std::string_view toolName,
                               std::string_view arguments, std::string_view decision, std::string_view createdAt);

// "sha256:" and the lower-case hex SHA-256 of CanonicalChainJSON.
std::string HashAuditEntryFields(std::string_view id, std::string_view serverId, std::string_view toolName,
                                 std::string_view arguments, std::string_view decision, std::string_view createdAt);

// The link for the next row: the chain hash of the row with the highest row number (a NULL
// arguments reads as empty), or "sha256:GENESIS" when there is none or it cannot be read.
std::string ComputeAuditPrevHash(const base::Context& ctx, db::DBTX& db);

// Inserts one row chained to the row before it: the link is read and the row inserted inside
// one transaction on the write pool, so no other audit row (of this process or another) can
// come between the two steps. Callers that already hold a transaction use InsertChainedIn.
base::Status InsertChained(const base::Context& ctx, db::Pool& writePool, db::InsertAuditEntryParams row);
base::Status InsertChainedIn(const base::Context& ctx, db::DBTX& tx, db::InsertAuditEntryParams row);

struct ChainReport {
  int64_t rows = 0;
  // Row number of the first row whose link does not match (0 when the chain holds).
  int64_t firstBrokenRowid = 0;
  std::string detail;
  bool ok() const { return firstBrokenRowid == 0; }
};
// Walks every row in row-number order and checks each link.
base::Result<ChainReport> VerifyChain(const base::Context& ctx, db::DBTX& db);

}  // namespace corvd::audit
