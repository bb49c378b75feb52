/*
 * Checks how the two environment settings decide the address of an organisation's team service and
 * the origin derived from it. Each EnvCase is put into the environment before the test body runs
 * and taken out afterwards, so the cases cannot leak into each other. The body then asks for both
 * values for "acme" and compares them, or expects both to be refused.
 */
#include "team/team_service.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace corvd::team {
namespace {

struct EnvCase {
  const char* url;
  const char* domain;
  const char* wantBase;    // nullptr: refused
  const char* wantOrigin;  // nullptr: refused
};

class TeamServiceTest : public ::testing::TestWithParam<EnvCase> {
 protected:
  void SetUp() override {
    Set("CORVD_TEAM_SERVICE_URL", GetParam().url);
    Set("CORVD_TEAM_SERVICE_DOMAIN", GetParam().domain);
  }
  void TearDown() override {
    unsetenv("CORVD_TEAM_SERVICE_URL");
    unsetenv("CORVD_TEAM_SERVICE_DOMAIN");
  }
  // Null means unset, not empty, so a variable inherited from the shell cannot slip into a case.
  static void Set(const char* name, const char* value) {
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
};

TEST_P(TeamServiceTest, BaseAndOrigin) {
  auto base = TeamServiceBase("acme");
  auto origin = TeamServiceOrigin("acme");
  if (!GetParam().wantBase) {
    ASSERT_FALSE(base);
    // The refusal must name the variable that the user can set.
    EXPECT_NE(base.error().Message().find("CORVD_TEAM_SERVICE_DOMAIN"), std::string::npos);
    EXPECT_FALSE(origin);
    return;
  }
  ASSERT_TRUE(base) << base.error().Message();
  EXPECT_EQ(*base, GetParam().wantBase);
  ASSERT_TRUE(origin) << origin.error().Message();
  EXPECT_EQ(*origin, GetParam().wantOrigin);
}

INSTANTIATE_TEST_SUITE_P(Settings, TeamServiceTest,
                         ::testing::Values(EnvCase{nullptr, nullptr, nullptr, nullptr},
                                           EnvCase{nullptr, "team.example", "https://acme.team.example",
                                                   "https://acme.team.example"},
                                           EnvCase{"http://127.0.0.1:4100/", "team.example", "http://127.0.0.1:4100",
                                                   "http://127.0.0.1:4100"},
                                           EnvCase{"http://127.0.0.1:4100/base", nullptr, "http://127.0.0.1:4100/base",
                                                   "http://127.0.0.1:4100"}));

}  // namespace
}  // namespace corvd::team
