/*
 * Reads the version and version policy of one organisation's cached ruleset as a two-column tuple
 * and repacks them into a named struct, passing any error on, a missing row included.
 */
#include "db/queries_team_sync.hpp"

#include <tuple>

#include "db/statements.hpp"
#include "db/typed.hpp"

namespace corvd::db {

base::Result<TeamRulesetVersion> GetTeamRulesetCacheVersion(const base::Context& ctx, DBTX& pool,
                                                            std::string_view orgSubdomain, std::string_view rulesetId) {
  // Columns are matched by position, so the statement has to select the version first and the
  // policy second.
  auto row = typed::One<std::tuple<int64_t, std::string>>(pool, ctx, Sql("GetTeamRulesetCacheVersion"), orgSubdomain,
                                                          rulesetId);
  if (!row) return std::unexpected(row.error());
  return TeamRulesetVersion{std::get<0>(*row), std::get<1>(*row)};
}

}  // namespace corvd::db
