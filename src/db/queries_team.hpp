#pragma once
// Team memberships (methods of Queries) and, as plain functions over a pool, the team
// ruleset and catalogue caches and the capability token cache (queries/team.sql).
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "db/dbtx.hpp"
#include "db/rows_team.hpp"
#include "db/typed.hpp"

namespace corvd::db {

class TeamQueries {
 public:
  explicit TeamQueries(DBTX& db) : db_(&db) {}

  // One membership per organisation; storing it again replaces every value and renews added_at.
  base::Status UpsertTeamToken(const base::Context& ctx, const UpsertTeamTokenParams& p);
  // Oldest store first. Empty is absent.
  base::Result<OptionalList<TeamToken>> ListTeamTokens(const base::Context& ctx);
  base::Result<int64_t> CountTeamTokens(const base::Context& ctx);
  base::Status DeleteTeamToken(const base::Context& ctx, std::string_view orgSubdomain);
  // The organisation that a team ruleset came from (the first cached row with that ruleset id).
  base::Result<std::string> GetTeamRulesetOrg(const base::Context& ctx, std::string_view rulesetId);

 private:
  DBTX* db_;
};

// A stored (org, ruleset) keeps its id and takes every other value, with synced_at renewed.
base::Status UpsertTeamRulesetCache(const base::Context& ctx, DBTX& pool, const UpsertTeamRulesetCacheParams& p);
// The highest cached version of the organisation's rulesets, -1 when it has none.
base::Result<int64_t> GetTeamRulesetCacheMaxVersion(const base::Context& ctx, DBTX& pool,
                                                    std::string_view orgSubdomain);
// A stored (org, server) keeps its id and takes name, transport, OAuth type and version.
base::Status UpsertTeamCatalogCache(const base::Context& ctx, DBTX& pool, const UpsertTeamCatalogCacheParams& p);
// By name. Empty is absent.
base::Result<OptionalList<TeamCatalogCache>> ListTeamCatalogCache(const base::Context& ctx, DBTX& pool,
                                                                  std::string_view orgSubdomain);
base::Result<bool> IsServerInCatalog(const base::Context& ctx, DBTX& pool, std::string_view orgSubdomain,
                                     std::string_view serverId);
// -1 when the organisation has no catalogue entries.
base::Result<int64_t> GetTeamCatalogCacheMaxVersion(const base::Context& ctx, DBTX& pool,
                                                    std::string_view orgSubdomain);
// Empties the organisation's catalogue before a refill.
base::Status DeleteTeamCatalogCacheForOrg(const base::Context& ctx, DBTX& pool, std::string_view orgSubdomain);
// The triple's token; no row is nullopt, not an error.
base::Result<std::optional<ZAZATokenCacheRow>> GetZAZATokenCache(const base::Context& ctx, DBTX& pool,
                                                                 std::string_view orgSubdomain,
                                                                 std::string_view memberEmail,
                                                                 std::string_view rulesetId);
// A stored triple keeps its id and takes the new token, expiry and fingerprint.
base::Status UpsertZAZATokenCache(const base::Context& ctx, DBTX& pool, const UpsertZAZATokenCacheParams& p);

}  // namespace corvd::db
