/*
 * Stores and looks up the optimizer's three caches: tool lists per server, tool results per key,
 * and oversized responses by id. The first two carry an expiry that their lookups test, so a stale
 * row reads as a miss even while it is still stored. Overflow rows have no such test and stay
 * readable until DeleteResponseOverflowBefore removes them by age.
 */
#include "db/queries_caches.hpp"

#include "db/statements.hpp"
#include "db/typed.hpp"

namespace corvd::db {

base::Status CacheQueries::UpsertToolSchemaCache(const base::Context& ctx, std::string_view id,
                                                 std::string_view serverId, std::string_view schemaHash,
                                                 std::string_view fullJson, int64_t toolCount,
                                                 std::string_view expiresAt) {
  return typed::Exec(*db_, ctx, Sql("UpsertToolSchemaCache"), id, serverId, schemaHash, fullJson, toolCount, expiresAt);
}

// A miss and an expired row give the same no-rows error, so the caller refetches the list in both
// cases.
base::Result<ToolSchemaCacheRow> CacheQueries::GetToolSchemaCache(const base::Context& ctx, std::string_view serverId) {
  return typed::One<ToolSchemaCacheRow>(*db_, ctx, Sql("GetToolSchemaCache"), serverId);
}

base::Status CacheQueries::DeleteToolSchemaCache(const base::Context& ctx, std::string_view serverId) {
  return typed::Exec(*db_, ctx, Sql("DeleteToolSchemaCache"), serverId);
}

base::Status CacheQueries::InsertResponseOverflow(const base::Context& ctx, std::string_view id,
                                                  std::string_view serverId, std::string_view toolName,
                                                  std::string_view fullJson, int64_t pageSizeBytes) {
  return typed::Exec(*db_, ctx, Sql("InsertResponseOverflow"), id, serverId, toolName, fullJson, pageSizeBytes);
}

base::Result<ResponseOverflowRow> CacheQueries::GetResponseOverflow(const base::Context& ctx, std::string_view id) {
  return typed::One<ResponseOverflowRow>(*db_, ctx, Sql("GetResponseOverflow"), id);
}

base::Result<ToolResultCacheRow> CacheQueries::GetToolResultCache(const base::Context& ctx, std::string_view cacheKey) {
  return typed::One<ToolResultCacheRow>(*db_, ctx, Sql("GetToolResultCache"), cacheKey);
}

base::Status CacheQueries::UpsertToolResultCache(const base::Context& ctx, std::string_view id,
                                                 std::string_view serverId, std::string_view cacheKey,
                                                 std::string_view resultJson, std::string_view expiresAt) {
  // On a key already stored, id and serverId have no effect: storing key k with id a and later
  // with id b leaves a, with the newer result and expiry.
  return typed::Exec(*db_, ctx, Sql("UpsertToolResultCache"), id, serverId, cacheKey, resultJson, expiresAt);
}

base::Status CacheQueries::DeleteExpiredToolResultCache(const base::Context& ctx) {
  // Binds no time, as the statement compares with the database's current time. It only reclaims
  // space, since lookups already skip these rows.
  return typed::Exec(*db_, ctx, Sql("DeleteExpiredToolResultCache"));
}

base::Status CacheQueries::DeleteResponseOverflowBefore(const base::Context& ctx, std::string_view before) {
  // A row created exactly at the given instant is kept.
  return typed::Exec(*db_, ctx, Sql("DeleteResponseOverflowBefore"), before);
}

}  // namespace corvd::db
