/*
 * Keeps team memberships in the database, turning the stored JWT column into plain text on the way
 * out and sealing it on the way in. The readers form a chain: the token lookup calls the
 * single-organisation lookup, which filters the full list, so opening happens in one place and a
 * database error travels up unchanged.
 */
#include "team/team_tokens.hpp"

#include "base/log.hpp"
#include "db/queries_team.hpp"
#include "secrets/sealed_text.hpp"

namespace corvd::team {

namespace {

// The vault item a membership's JWT is sealed under: one key per organisation, so a sealed
// value copied to another organisation's row does not open.
std::string Item(std::string_view org) {
  // Sealing and opening both take the name from here; a changed prefix would leave the rows
  // already sealed unopenable.
  return "team-token-" + std::string(org);
}

}  // namespace

base::Result<std::vector<db::TeamToken>> ListTeamMemberships(const base::Context& ctx, db::DBTX& pool,
                                                             const secrets::Vault* vault) {
  auto rows = db::TeamQueries(pool).ListTeamTokens(ctx);
  if (!rows) return std::unexpected(rows.error());
  std::vector<db::TeamToken> out = rows->value_or(std::vector<db::TeamToken>{});
  for (auto& row : out) {
    auto jwt = secrets::OpenText(vault, Item(row.org_subdomain), row.jwt);
    // One row that does not open must not hide the others, so it stays in the list with an empty
    // JWT.
    if (!jwt) {
      base::log::Printf("team: membership token of {} cannot be opened: {}", row.org_subdomain, jwt.error().Message());
      row.jwt.clear();
      continue;
    }
    row.jwt = std::move(*jwt);
  }
  return out;
}

base::Result<std::optional<db::TeamToken>> FindTeamMembership(const base::Context& ctx, db::DBTX& pool,
                                                              const secrets::Vault* vault, std::string_view org) {
  auto all = ListTeamMemberships(ctx, pool, vault);
  if (!all) return std::unexpected(all.error());
  // The whole list is opened even for one organisation, so a lookup may also log about other rows.
  for (auto& row : *all) {
    if (row.org_subdomain == org) return std::optional<db::TeamToken>(std::move(row));
  }
  return std::optional<db::TeamToken>();
}

base::Result<std::string> LoadTeamToken(const base::Context& ctx, db::DBTX& pool, const secrets::Vault* vault,
                                        std::string_view org) {
  auto m = FindTeamMembership(ctx, pool, vault, org);
  if (!m) return std::unexpected(m.error());
  return *m ? (*m)->jwt : std::string();
}

base::Status StoreTeamMembership(const base::Context& ctx, db::DBTX& pool, const secrets::Vault* vault,
                                 db::UpsertTeamTokenParams p) {
  if (!vault) return base::Fail("team: no vault key to seal the membership token", base::ErrorKind::Unavailable);
  auto sealed = secrets::SealText(*vault, Item(p.org_subdomain), p.jwt);
  if (!sealed) return std::unexpected(sealed.error());
  // p is this function's own copy, so the caller's parameters keep their plain JWT.
  p.jwt = std::move(*sealed);
  return db::TeamQueries(pool).UpsertTeamToken(ctx, p);
}

}  // namespace corvd::team
