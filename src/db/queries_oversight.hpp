#pragma once
// Statements of the oversight routes (queries/oversight.sql). Each list gives the rows that
// read and leaves out those that do not, so one bad row never hides the others.
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "db/dbtx.hpp"
#include "db/rows_oversight.hpp"

namespace corvd::db {

class OversightQueries {
 public:
  explicit OversightQueries(DBTX& db) : db_(&db) {}

  // The id and name of every server, unordered.
  base::Result<std::vector<ServerName>> ListServerNames(const base::Context& ctx);
  // Servers last seen more than 30 days ago; never-seen servers are not stale. Unordered.
  base::Result<std::vector<ServerName>> ListStaleServers(const base::Context& ctx);
  // Audit rows from start (compared as text) that fit category ("scan", "block", "redact",
  // "approval"; anything else: every scanner or approval event), newest first, at most limit.
  base::Result<std::vector<SecurityIncidentRow>> ListSecurityIncidents(const base::Context& ctx, std::string_view start,
                                                                       std::string_view category, int64_t limit);

 private:
  DBTX* db_;
};

}  // namespace corvd::db
