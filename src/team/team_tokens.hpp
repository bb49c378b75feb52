#pragma once
// The member's stored memberships of team organisations (table team_tokens). The JWT of a
// membership is the member's bearer credential towards the team service: it is sealed with the
// vault before it is stored, opened only here, and never logged. A JWT that an older store kept
// in the clear is read as it is and sealed when its row is next written.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "db/dbtx.hpp"
#include "db/rows_team.hpp"
#include "secrets/secret.hpp"

namespace corvd::team {

// Every membership, oldest first, each with its JWT opened. A JWT that cannot be opened (no
// vault, a changed key) reads as "" so the organisation counts as not connected.
base::Result<std::vector<db::TeamToken>> ListTeamMemberships(const base::Context& ctx, db::DBTX& pool,
                                                             const secrets::Vault* vault);

// The membership of one organisation (exact subdomain), JWT opened; nullopt when there is none.
base::Result<std::optional<db::TeamToken>> FindTeamMembership(const base::Context& ctx, db::DBTX& pool,
                                                              const secrets::Vault* vault, std::string_view org);

// The organisation's JWT, opened; "" when it has no membership or the JWT cannot be opened.
base::Result<std::string> LoadTeamToken(const base::Context& ctx, db::DBTX& pool, const secrets::Vault* vault,
                                        std::string_view org);

// Inserts or replaces the organisation's membership with p.jwt sealed. Without a vault nothing
// is stored: the JWT is never written in the clear.
base::Status StoreTeamMembership(const base::Context& ctx, db::DBTX& pool, const secrets::Vault* vault,
                                 db::UpsertTeamTokenParams p);

}  // namespace corvd::team
