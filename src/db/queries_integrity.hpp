#pragma once
// Statements of the tool integrity pins (queries/tool_integrity.sql, and the count by status
// written by hand).
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "db/dbtx.hpp"
#include "db/rows_integrity.hpp"
#include "db/types.hpp"

namespace corvd::db {

class IntegrityQueries {
 public:
  explicit IntegrityQueries(DBTX& db) : db_(&db) {}

  // Stores a tool's definition. A new hash on a reviewed ("approved" or "rejected") row turns
  // it "changed" and keeps the reviewed definition in the prev_ columns; a pending or changed
  // row keeps its status and its last reviewed definition, however often the tool changes.
  base::Status UpsertToolIntegrity(const base::Context& ctx, const UpsertToolIntegrityParams& p);
  // Sets status and approved_at; the stored definitions and updated_at stay.
  base::Status UpdateToolIntegrityStatus(const base::Context& ctx, std::string_view status,
                                         const NullString& approvedAt, std::string_view serverId,
                                         std::string_view toolName);
  // Empty is "[]".
  base::Result<std::vector<ToolIntegrity>> ListToolIntegrityByServer(const base::Context& ctx,
                                                                     std::string_view serverId);
  // Empty is "[]".
  base::Result<std::vector<LoadAllIntegrityStatusRow>> LoadAllIntegrityStatuses(const base::Context& ctx);
  // The server's rows that await review: "pending" or "changed".
  base::Result<int64_t> GetToolIntegrityCountByStatus(const base::Context& ctx, std::string_view serverId);
  base::Result<int64_t> CountToolIntegrityRows(const base::Context& ctx, std::string_view serverId);
  // Rows of every server with that status.
  base::Result<int64_t> CountToolIntegrityByStatus(const base::Context& ctx, std::string_view status);

 private:
  DBTX* db_;
};

}  // namespace corvd::db
