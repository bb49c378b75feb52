/*
 * Runs the three read-only queries behind a server card, each keyed by the server id and
 * independent of the others. Both lists use Many and not MaybeMany, so a server without rulesets
 * or projects gives an empty vector and not an absent list.
 */
#include "db/queries_server_cards.hpp"

#include "db/statements.hpp"
#include "db/typed.hpp"

namespace corvd::db {

// One fits because the statement yields a row even for an unknown id; an error therefore means
// that the query failed, not that the server is missing.
base::Result<GetServerStatsRow> ServerCardQueries::GetServerStats(const base::Context& ctx, std::string_view serverId) {
  return typed::One<GetServerStatsRow>(*db_, ctx, Sql("GetServerStats"), serverId);
}

base::Result<std::vector<GetServerRulesetRefsRow>> ServerCardQueries::GetServerRulesetRefs(const base::Context& ctx,
                                                                                           std::string_view serverId) {
  return typed::Many<GetServerRulesetRefsRow>(*db_, ctx, Sql("GetServerRulesetRefs"), serverId);
}

base::Result<std::vector<GetServerProjectsRow>> ServerCardQueries::GetServerProjects(const base::Context& ctx,
                                                                                     std::string_view serverId) {
  return typed::Many<GetServerProjectsRow>(*db_, ctx, Sql("GetServerProjects"), serverId);
}

}  // namespace corvd::db
