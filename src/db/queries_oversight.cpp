/*
 * Runs the oversight lists through one shared helper that tolerates unreadable rows. A query that
 * fails as a whole is still an error; only single rows that don't read are dropped.
 */
#include "db/queries_oversight.hpp"

#include "db/statements.hpp"
#include "db/typed.hpp"

namespace corvd::db {

namespace {

// Row is named by the caller, and the argument types are deduced from the call.
template <typename Row, typename... A>
base::Result<std::vector<Row>> Readable(DBTX& db, const base::Context& ctx, std::string_view sql, const A&... args) {
  auto rows = typed::ReadableRows<Row>(db, ctx, sql, args...);
  if (!rows) return std::unexpected(rows.error());
  // Only the rows are passed on, so a caller can't tell that some were left out. The move is
  // needed to avoid a copy, since a member of a local is not moved by itself.
  return std::move(rows->rows);
}

}  // namespace

base::Result<std::vector<ServerName>> OversightQueries::ListServerNames(const base::Context& ctx) {
  return Readable<ServerName>(*db_, ctx, Sql("ListServerNames"));
}

base::Result<std::vector<ServerName>> OversightQueries::ListStaleServers(const base::Context& ctx) {
  return Readable<ServerName>(*db_, ctx, Sql("ListStaleServers"));
}

base::Result<std::vector<SecurityIncidentRow>> OversightQueries::ListSecurityIncidents(const base::Context& ctx,
                                                                                       std::string_view start,
                                                                                       std::string_view category,
                                                                                       int64_t limit) {
  // start, category and limit are bound unchecked; the statement gives them their meaning.
  return Readable<SecurityIncidentRow>(*db_, ctx, Sql("ListSecurityIncidents"), start, category, limit);
}

}  // namespace corvd::db
