/*
 * Derives an organisation from a URL's host and builds the lookup that finds the daemon's
 * membership in it. The name that OrganisationOfURL returns is the kind of key the lookup takes.
 */
#include "team/team_org.hpp"

#include <algorithm>
#include <cctype>

#include "team/team_service.hpp"
#include "team/team_tokens.hpp"
#include "team/zaza_identity.hpp"

namespace corvd::team {

namespace {

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

}  // namespace

std::string OrganisationOfURL(std::string_view url) {
  const std::string domain = Lower(TeamServiceDomain());
  if (domain.empty()) return {};
  const std::string host = Lower(HostOf(url));
  const std::string suffix = "." + domain;
  // With domain "d.test" the host "acme.d.test" loses its suffix ".d.test" and leaves "acme"; the
  // bare domain is refused.
  if (host.size() <= suffix.size() || !host.ends_with(suffix)) return {};
  std::string org = host.substr(0, host.size() - suffix.size());
  // One label: a deeper name under an organisation's host is not that organisation's service.
  if (org.find('.') != std::string::npos) return {};
  return org;
}

TeamMemberLookup StoreTeamMembers(db::DBTX* store, const secrets::Vault* vault) {
  // The lambda holds plain pointers, so store and vault must outlive it. A null store means no
  // membership, while a failed read is returned as an error.
  return [store, vault](const base::Context& ctx, std::string_view org) -> base::Result<std::optional<TeamMember>> {
    if (!store) return std::optional<TeamMember>();
    auto row = FindTeamMembership(ctx, *store, vault, org);
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<TeamMember>();
    return std::optional<TeamMember>(TeamMember{(*row)->email, (*row)->jwt});
  };
}

}  // namespace corvd::team
