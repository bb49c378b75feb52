/*
 * Stores, lists and counts tool definitions by binding arguments to named statements and handing
 * back what the typed helpers read. The state rules, such as when a new hash makes a row
 * "changed", live in the SQL and not in this code. A tool is addressed by server id and tool name
 * together.
 */
#include "db/queries_integrity.hpp"

#include "db/statements.hpp"
#include "db/typed.hpp"

namespace corvd::db {

base::Status IntegrityQueries::UpsertToolIntegrity(const base::Context& ctx, const UpsertToolIntegrityParams& p) {
  // The status and prev_ values are bound just as the caller filled them in; the statement decides
  // which of them a row that already exists takes.
  return typed::Exec(*db_, ctx, Sql("UpsertToolIntegrity"), p.id, p.server_id, p.tool_name, p.hash, p.prev_hash,
                     p.prev_description, p.prev_schema, p.current_description, p.current_schema, p.status,
                     p.approved_at);
}

base::Status IntegrityQueries::UpdateToolIntegrityStatus(const base::Context& ctx, std::string_view status,
                                                         const NullString& approvedAt, std::string_view serverId,
                                                         std::string_view toolName) {
  // The new values come first and the key of the row last. approvedAt can be null, for a status
  // that carries no approval time.
  return typed::Exec(*db_, ctx, Sql("UpdateToolIntegrityStatus"), status, approvedAt, serverId, toolName);
}

base::Result<std::vector<ToolIntegrity>> IntegrityQueries::ListToolIntegrityByServer(const base::Context& ctx,
                                                                                     std::string_view serverId) {
  return typed::Many<ToolIntegrity>(*db_, ctx, Sql("ListToolIntegrityByServer"), serverId);
}

base::Result<std::vector<LoadAllIntegrityStatusRow>> IntegrityQueries::LoadAllIntegrityStatuses(
    const base::Context& ctx) {
  return typed::Many<LoadAllIntegrityStatusRow>(*db_, ctx, Sql("LoadAllIntegrityStatuses"));
}

base::Result<int64_t> IntegrityQueries::GetToolIntegrityCountByStatus(const base::Context& ctx,
                                                                      std::string_view serverId) {
  // Despite the name, no status is passed: the states that count are fixed in the statement, and
  // only the server varies.
  return typed::One<int64_t>(*db_, ctx, Sql("GetToolIntegrityCountByStatus"), serverId);
}

base::Result<int64_t> IntegrityQueries::CountToolIntegrityRows(const base::Context& ctx, std::string_view serverId) {
  return typed::One<int64_t>(*db_, ctx, Sql("CountToolIntegrityRows"), serverId);
}

base::Result<int64_t> IntegrityQueries::CountToolIntegrityByStatus(const base::Context& ctx, std::string_view status) {
  // Takes the status and no server, the reverse of GetToolIntegrityCountByStatus, so the two
  // counts can't stand in for each other.
  return typed::One<int64_t>(*db_, ctx, Sql("CountToolIntegrityByStatus"), status);
}

}  // namespace corvd::db
