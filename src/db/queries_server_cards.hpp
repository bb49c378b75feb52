#pragma once
// Statements of the dashboard's server card (queries/server_cards.sql). They only read.
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "db/dbtx.hpp"
#include "db/rows_server_cards.hpp"

namespace corvd::db {

class ServerCardQueries {
 public:
  explicit ServerCardQueries(DBTX& db) : db_(&db) {}

  // Always one row, also for an id that names no server (zeros and the empty text).
  base::Result<GetServerStatsRow> GetServerStats(const base::Context& ctx, std::string_view serverId);
  // Rulesets with a tool mode for the server, the default first, then by name. Empty is "[]".
  base::Result<std::vector<GetServerRulesetRefsRow>> GetServerRulesetRefs(const base::Context& ctx,
                                                                          std::string_view serverId);
  // Active projects first seen through the server's client, by path. Empty is "[]".
  base::Result<std::vector<GetServerProjectsRow>> GetServerProjects(const base::Context& ctx,
                                                                    std::string_view serverId);

 private:
  DBTX* db_;
};

}  // namespace corvd::db
