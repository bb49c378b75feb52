// Which organisation an upstream belongs to: the one its configuration names, else its stored
// row's, else the one its URL names.
#include "gateway/team_lookup.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace corvd;

namespace {

TEST(TeamLookup, AnUpstreamBelongsToTheOrganisationItsConfigurationOrItsURLNames) {
  ::setenv("CORVD_TEAM_SERVICE_DOMAIN", "team.example", 1);
  struct Case {
    std::string name, url, named, want;
  } cases[] = {
      {"named", "https://other.team.example/mcp", "acme", "acme"},
      {"on an organisation's host", "https://beta.team.example/mcp", "", "beta"},
      {"elsewhere", "https://example.com/mcp", "", ""},
  };
  for (const auto& c : cases) {
    gateway::ServerConfig cfg;
    cfg.URL = c.url;
    cfg.OrgSubdomain = c.named;
    EXPECT_EQ(gateway::UpstreamOrganisation(base::Context::Background(), nullptr, cfg), c.want) << c.name;
  }
  ::unsetenv("CORVD_TEAM_SERVICE_DOMAIN");
}

}  // namespace
