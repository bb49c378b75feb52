#pragma once
// TeamLookup: who the daemon is in a team organisation and which organisation an upstream or
// a call belongs to, with the capability token manager of the organisations' hosted gateways.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/optional_ref.hpp"
#include "db/db.hpp"
#include "gateway/config.hpp"
#include "team/team_org.hpp"
#include "team/zaza_tokens.hpp"

namespace corvd::secrets {
class SecretStore;
}

namespace corvd::gateway {

// The organisation of an upstream: its stored row's org_subdomain, else the one its URL
// names. A configuration that already names one keeps it.
std::string UpstreamOrganisation(const base::Context& ctx, db::DBTX* store, const ServerConfig& cfg);

class TeamLookup {
 public:
  // members: where the daemon's memberships are read; empty reads the write pool's rows, opened
  // with the secret store. life bounds the store reads made without a caller's context.
  TeamLookup(team::TeamMemberLookup members, base::OptionalRef<db::DB> database, base::OptionalRef<db::DBTX> dbWrite,
             base::OptionalRef<secrets::SecretStore> secrets, const base::Context& life);
  TeamLookup(const TeamLookup&) = delete;
  TeamLookup& operator=(const TeamLookup&) = delete;

  // The daemon's membership of the organisation; nullopt without one (or no store).
  base::Result<std::optional<team::TeamMember>> TeamMemberOf(const base::Context& ctx, std::string_view org) const;
  // Fills the configuration's organisation (its row's, else the one its URL names).
  void assignOrganisation(const base::Context& ctx, ServerConfig& cfg) const;
  // The organisation sub-domain when exactly one team token is stored; else empty. Read at
  // most once a second (every call's audit row carries it), so a new token shows within one.
  std::string resolveOrgSubdomain() const;
  // The capability token manager; null without a write pool.
  team::ZAZATokenManager* ZAZATokens() const { return zazaTokens_.get(); }

 private:
  const team::TeamMemberLookup members_;
  const base::OptionalRef<db::DB> database_;
  const base::OptionalRef<db::DBTX> dbWrite_;
  const base::OptionalRef<secrets::SecretStore> secrets_;
  const base::Context& life_;
  // Caches tokens in the write pool, sealed with the secret store.
  const std::unique_ptr<team::ZAZATokenManager> zazaTokens_;

  struct OrgCache {
    std::mutex mu;
    std::string value;
    std::chrono::steady_clock::time_point readAt;
    bool valid = false;
  };
  mutable OrgCache org_;
};

}  // namespace corvd::gateway
