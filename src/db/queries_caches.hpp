#pragma once
// Statements of the optimizer's caches (queries/caches.sql). The lookups test expiry on
// instants: the stored text, whatever its zone offset, is brought to UTC before it is compared
// with the current time, and a row that expires in the current second counts as expired.
#include <cstdint>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "db/dbtx.hpp"
#include "db/rows_caches.hpp"

namespace corvd::db {

class CacheQueries {
 public:
  explicit CacheQueries(DBTX& db) : db_(&db) {}

  // One row per server: a second store replaces id, hash, list, count and both times.
  base::Status UpsertToolSchemaCache(const base::Context& ctx, std::string_view id, std::string_view serverId,
                                     std::string_view schemaHash, std::string_view fullJson, int64_t toolCount,
                                     std::string_view expiresAt);
  // The server's live row, else the no-rows error.
  base::Result<ToolSchemaCacheRow> GetToolSchemaCache(const base::Context& ctx, std::string_view serverId);
  base::Status DeleteToolSchemaCache(const base::Context& ctx, std::string_view serverId);
  // Written once; a repeated id fails on the primary key.
  base::Status InsertResponseOverflow(const base::Context& ctx, std::string_view id, std::string_view serverId,
                                      std::string_view toolName, std::string_view fullJson, int64_t pageSizeBytes);
  // However old the row is.
  base::Result<ResponseOverflowRow> GetResponseOverflow(const base::Context& ctx, std::string_view id);
  // The key's live row, else the no-rows error.
  base::Result<ToolResultCacheRow> GetToolResultCache(const base::Context& ctx, std::string_view cacheKey);
  // A stored key keeps its id and server and takes the new result, expiry and creation time.
  base::Status UpsertToolResultCache(const base::Context& ctx, std::string_view id, std::string_view serverId,
                                     std::string_view cacheKey, std::string_view resultJson,
                                     std::string_view expiresAt);
  // Rows whose expiry has passed (the lookup no longer finds them).
  base::Status DeleteExpiredToolResultCache(const base::Context& ctx);
  // Overflow rows created before the instant (SQLite's datetime form, UTC).
  base::Status DeleteResponseOverflowBefore(const base::Context& ctx, std::string_view before);

 private:
  DBTX* db_;
};

}  // namespace corvd::db
