/*
 * Resolves where an organisation's team service lives, which credential goes to it, and which
 * names and origins are acceptable. ServiceBase and SegmentEscape build the two ends of a request
 * URL, while OrgJWT reads the stored token and MemberBearer wraps it for the header. Absent
 * credentials travel as empty strings, so callers test for empty before sending.
 */
#include "server/api/team_common.hpp"

#include "http/url.hpp"
#include "secrets/store.hpp"
#include "server/server.hpp"
#include "team/jwt_claims.hpp"
#include "team/team_service.hpp"
#include "team/team_tokens.hpp"

namespace corvd::server::team {

namespace {

bool SubdomainChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

}  // namespace

bool ValidSubdomain(std::string_view s) {
  // The size test comes first because front() and back() need a non-empty string.
  if (s.size() < 2 || s.size() > 63) return false;
  if (!SubdomainChar(s.front()) || !SubdomainChar(s.back())) return false;
  for (char c : s) {
    if (!SubdomainChar(c) && c != '-') return false;
  }
  return true;
}

base::Result<std::string> ServiceBase(const Server& s, std::string_view org) {
  if (!s.cfg().WorkerBaseURL.empty()) {
    std::string root = s.cfg().WorkerBaseURL;
    while (!root.empty() && root.back() == '/') root.pop_back();
    return root;
  }
  return corvd::team::TeamServiceBase(org);
}

std::string OrgJWT(const Server& s, const base::Context& ctx, std::string_view org) {
  if (!s.Database()) return {};
  auto jwt = corvd::team::LoadTeamToken(ctx, s.Database()->Read(), s.Secrets(), org);
  return jwt ? *jwt : std::string();
}

std::string MemberBearer(const Server& s, const base::Context& ctx, std::string_view org) {
  std::string jwt = OrgJWT(s, ctx, org);
  return jwt.empty() ? std::string() : "Bearer " + jwt;
}

bool IsOrgAdmin(std::string_view jwt) {
  auto claims = corvd::team::DecodeJWTClaims(jwt);
  if (!claims) return false;
  auto it = claims->find("role");
  // is_string() must precede get_string(), which requires a string value.
  return it != claims->end() && it->value().is_string() && it->value().get_string() == "admin";
}

std::string SegmentEscape(std::string_view param) {
  std::string out = http::PathEscape(param);
  // "." and ".." would be resolved away as dot segments on the way.
  if (out.find_first_not_of('.') == std::string::npos) {
    std::string dots;
    // One "%2E" per dot, so ".." becomes "%2E%2E"; an empty parameter stays empty.
    for (size_t i = 0; i < out.size(); ++i) dots += "%2E";
    return dots;
  }
  return out;
}

bool IsTeamServiceOrigin(std::string_view origin) {
  if (std::string url = corvd::team::TeamServiceURLSetting(); !url.empty()) {
    // With the URL set, TeamServiceOrigin gives its origin whatever the organisation.
    if (auto own = corvd::team::TeamServiceOrigin("x"); own && origin == *own) return true;
  }
  const std::string domain = corvd::team::TeamServiceDomain();
  if (domain.empty()) return false;
  constexpr std::string_view scheme = "https://";
  if (!origin.starts_with(scheme)) return false;
  std::string_view host = origin.substr(scheme.size());
  const std::string suffix = "." + domain;
  if (!host.ends_with(suffix)) return false;
  return ValidSubdomain(host.substr(0, host.size() - suffix.size()));
}

}  // namespace corvd::server::team
