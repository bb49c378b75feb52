#pragma once
// Which team organisation a URL names, and who the daemon is in it.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "db/dbtx.hpp"
#include "secrets/secret.hpp"

namespace corvd::team {

// The organisation whose team service host the URL names ("<org>.<team domain>"); empty
// for any other URL or without a team domain.
std::string OrganisationOfURL(std::string_view url);

// The daemon's membership of one organisation: the member's e-mail and bearer credential.
struct TeamMember {
  std::string email;
  std::string bearer;
};
// nullopt when the daemon holds no membership of the organisation.
using TeamMemberLookup =
    std::function<base::Result<std::optional<TeamMember>>(const base::Context& ctx, std::string_view org)>;
// Reads the membership rows of the store, opening their sealed credentials with the vault.
TeamMemberLookup StoreTeamMembers(db::DBTX* store, const secrets::Vault* vault);

}  // namespace corvd::team
