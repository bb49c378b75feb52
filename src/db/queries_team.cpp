/*
 * Runs SQL statements for team memberships, the ruleset and catalogue caches and the token cache:
 * each function looks its statement up by name and hands it to a typed helper together with its
 * arguments. Exec gives back a bare status, One a single row or value, and MaybeMany a list that
 * may be absent. The membership methods use the connection the object borrowed, which must outlive
 * it, while the free functions take theirs on each call. Most results go straight to the caller;
 * the catalogue check and the token lookup interpret theirs first.
 */
#include "db/queries_team.hpp"

#include "db/statements.hpp"

namespace corvd::db {

base::Status TeamQueries::UpsertTeamToken(const base::Context& ctx, const UpsertTeamTokenParams& p) {
  // The values travel without names, so their order has to match the placeholders of the
  // statement; swapping two members of the same type would still compile and store each in the
  // other's column.
  return typed::Exec(*db_, ctx, Sql("UpsertTeamToken"), p.org_subdomain, p.jwt, p.role, p.plan, p.member_count,
                     p.display_name, p.email, p.whitelist_enforcement, p.ruleset_override_policy);
}

base::Result<OptionalList<TeamToken>> TeamQueries::ListTeamTokens(const base::Context& ctx) {
  return typed::MaybeMany<TeamToken>(*db_, ctx, Sql("ListTeamTokens"));
}

base::Result<int64_t> TeamQueries::CountTeamTokens(const base::Context& ctx) {
  return typed::One<int64_t>(*db_, ctx, Sql("CountTeamTokens"));
}

base::Result<std::string> TeamQueries::GetTeamRulesetOrg(const base::Context& ctx, std::string_view rulesetId) {
  // An unknown ruleset id comes back as the no-rows error, not as an empty text, so a caller that
  // expects it has to test the error with IsNoRows.
  return typed::One<std::string>(*db_, ctx, Sql("GetTeamRulesetOrg"), rulesetId);
}

base::Status TeamQueries::DeleteTeamToken(const base::Context& ctx, std::string_view orgSubdomain) {
  return typed::Exec(*db_, ctx, Sql("DeleteTeamToken"), orgSubdomain);
}

base::Status UpsertTeamRulesetCache(const base::Context& ctx, DBTX& pool, const UpsertTeamRulesetCacheParams& p) {
  return typed::Exec(pool, ctx, Sql("UpsertTeamRulesetCache"), p.id, p.org_subdomain, p.ruleset_id, p.ruleset_name,
                     p.version, p.overrides_json, p.version_policy, p.status, p.locked, p.published_version);
}

base::Result<int64_t> GetTeamRulesetCacheMaxVersion(const base::Context& ctx, DBTX& pool,
                                                    std::string_view orgSubdomain) {
  // Nothing here turns a missing row into -1; that value has to come from the statement itself.
  return typed::One<int64_t>(pool, ctx, Sql("GetTeamRulesetCacheMaxVersion"), orgSubdomain);
}

base::Status UpsertTeamCatalogCache(const base::Context& ctx, DBTX& pool, const UpsertTeamCatalogCacheParams& p) {
  return typed::Exec(pool, ctx, Sql("UpsertTeamCatalogCache"), p.id, p.org_subdomain, p.server_id, p.name, p.transport,
                     p.oauth_type, p.version);
}

base::Result<OptionalList<TeamCatalogCache>> ListTeamCatalogCache(const base::Context& ctx, DBTX& pool,
                                                                  std::string_view orgSubdomain) {
  return typed::MaybeMany<TeamCatalogCache>(pool, ctx, Sql("ListTeamCatalogCache"), orgSubdomain);
}

base::Result<bool> IsServerInCatalog(const base::Context& ctx, DBTX& pool, std::string_view orgSubdomain,
                                     std::string_view serverId) {
  auto n = typed::One<int64_t>(pool, ctx, Sql("IsServerInCatalog"), orgSubdomain, serverId);
  // A failed query stays an error, so it cannot be mistaken for a server that is absent from the
  // catalogue.
  if (!n) return std::unexpected(n.error());
  // The statement yields a number, not a flag: 0 gives false, and 1 or more gives true.
  return *n > 0;
}

base::Result<int64_t> GetTeamCatalogCacheMaxVersion(const base::Context& ctx, DBTX& pool,
                                                    std::string_view orgSubdomain) {
  return typed::One<int64_t>(pool, ctx, Sql("GetTeamCatalogCacheMaxVersion"), orgSubdomain);
}

base::Status DeleteTeamCatalogCacheForOrg(const base::Context& ctx, DBTX& pool, std::string_view orgSubdomain) {
  return typed::Exec(pool, ctx, Sql("DeleteTeamCatalogCacheForOrg"), orgSubdomain);
}

base::Result<std::optional<ZAZATokenCacheRow>> GetZAZATokenCache(const base::Context& ctx, DBTX& pool,
                                                                 std::string_view orgSubdomain,
                                                                 std::string_view memberEmail,
                                                                 std::string_view rulesetId) {
  auto row = typed::One<ZAZATokenCacheRow>(pool, ctx, Sql("GetZAZATokenCache"), orgSubdomain, memberEmail, rulesetId);
  if (!row) {
    // A cache miss is a success holding an empty optional, so callers check the result first and
    // the optional second; other errors are passed on below.
    if (IsNoRows(row.error())) return std::optional<ZAZATokenCacheRow>();
    return std::unexpected(row.error());
  }
  return std::optional<ZAZATokenCacheRow>(std::move(*row));
}

base::Status UpsertZAZATokenCache(const base::Context& ctx, DBTX& pool, const UpsertZAZATokenCacheParams& p) {
  return typed::Exec(pool, ctx, Sql("UpsertZAZATokenCache"), p.id, p.org_subdomain, p.member_email, p.ruleset_id,
                     p.zaza_token, p.expires_at, p.jwks_fingerprint);
}

}  // namespace corvd::db
