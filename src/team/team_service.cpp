/*
 * Builds the team service's address from two environment settings. They are read anew on each
 * call, and TeamServiceOrigin reduces what TeamServiceBase returns to scheme, host and port.
 */
#include "team/team_service.hpp"

#include <boost/url/parse.hpp>
#include <cstdlib>

namespace corvd::team {

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

}  // namespace

std::string TeamServiceURLSetting() {
  std::string url = Env("CORVD_TEAM_SERVICE_URL");
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

std::string TeamServiceDomain() {
  return Env("CORVD_TEAM_SERVICE_DOMAIN");
}

base::Result<std::string> TeamServiceBase(std::string_view org) {
  // The override comes before the check of org, so it is returned even for an empty organisation.
  if (std::string url = TeamServiceURLSetting(); !url.empty()) return url;
  const std::string domain = TeamServiceDomain();
  if (domain.empty())
    return base::FailKind(base::ErrorKind::Unavailable,
                          "team service: no address (set CORVD_TEAM_SERVICE_DOMAIN or CORVD_TEAM_SERVICE_URL)");
  if (org.empty()) return base::FailKind(base::ErrorKind::InvalidArgument, "team service: no organisation");
  return "https://" + std::string(org) + "." + domain;
}

base::Result<std::string> TeamServiceOrigin(std::string_view org) {
  auto base = TeamServiceBase(org);
  if (!base) return base;
  auto parsed = boost::urls::parse_absolute_uri(*base);
  if (!parsed || parsed->host().empty())
    return base::FailKind(base::ErrorKind::InvalidArgument, "team service: bad address {}", *base);
  std::string origin = std::string(parsed->scheme()) + "://" + std::string(parsed->encoded_host_and_port());
  return origin;
}

}  // namespace corvd::team
