/*
 * Works out which team organisation an upstream or a call belongs to, and looks up the daemon's
 * membership of one. For an upstream, a name already in the configuration wins over the stored
 * routing row, and that row wins over the URL. For a call, the answer comes from the stored team
 * tokens through a short-lived cache that threads share under a mutex.
 */
#include "gateway/team_lookup.hpp"

#include "base/log.hpp"
#include "db/queries_servers.hpp"
#include "db/queries_team.hpp"
#include "secrets/store.hpp"

namespace corvd::gateway {

namespace {

std::unique_ptr<team::ZAZATokenManager> MakeTokenManager(base::OptionalRef<db::DBTX> dbWrite,
                                                         base::OptionalRef<secrets::SecretStore> secrets) {
  if (!dbWrite) return nullptr;
  auto made = std::make_unique<team::ZAZATokenManager>(dbWrite.get(), secrets.get());
  base::log::Record(base::log::Level::Info, "zaza: token manager initialized");
  return made;
}

}  // namespace

std::string UpstreamOrganisation(const base::Context& ctx, db::DBTX* store, const ServerConfig& cfg) {
  if (!cfg.OrgSubdomain.empty()) return cfg.OrgSubdomain;
  if (store && !cfg.ID.empty()) {
    // A failed read, a missing row and an empty sub-domain all fall through to the URL.
    if (auto routing = db::GetServerRoutingMode(ctx, *store, cfg.ID); routing && !routing->org_subdomain.empty())
      return routing->org_subdomain;
  }
  return team::OrganisationOfURL(cfg.URL);
}

TeamLookup::TeamLookup(team::TeamMemberLookup members, base::OptionalRef<db::DB> database,
                       base::OptionalRef<db::DBTX> dbWrite, base::OptionalRef<secrets::SecretStore> secrets,
                       const base::Context& life)
    : members_(std::move(members)),
      database_(database),
      dbWrite_(dbWrite),
      secrets_(secrets),
      life_(life),
      zazaTokens_(MakeTokenManager(dbWrite, secrets)) {}

base::Result<std::optional<team::TeamMember>> TeamLookup::TeamMemberOf(const base::Context& ctx,
                                                                       std::string_view org) const {
  if (members_) return members_(ctx, org);
  return team::StoreTeamMembers(dbWrite_.get(), secrets_.get())(ctx, org);
}

void TeamLookup::assignOrganisation(const base::Context& ctx, ServerConfig& cfg) const {
  // The read pool is preferred. Without a database the write handle serves, and
  // UpstreamOrganisation copes with a null store.
  db::DBTX* store = database_ ? &database_->Read() : dbWrite_.get();
  cfg.OrgSubdomain = UpstreamOrganisation(ctx, store, cfg);
}

std::string TeamLookup::resolveOrgSubdomain() const {
  if (!database_) return {};
  constexpr auto kOrgCacheFor = std::chrono::seconds(1);
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lk(org_.mu);
    if (org_.valid && now - org_.readAt < kOrgCacheFor) return org_.value;
  }
  // The lock is not held during the query, so callers that find the entry stale together may each
  // read the store.
  auto tokens = db::TeamQueries(database_->Read()).ListTeamTokens(life_);
  if (!tokens) return {};  // a failed read is not kept
  // No token or several tokens give an empty name, and that empty answer is cached like a real
  // one.
  std::string org = *tokens && (*tokens)->size() == 1 ? (*tokens)->front().org_subdomain : std::string();
  std::lock_guard lk(org_.mu);
  org_.value = org;
  // The age counts from before the query, so a slow read shortens the time its result is served.
  org_.readAt = now;
  org_.valid = true;
  return org;
}

}  // namespace corvd::gateway
