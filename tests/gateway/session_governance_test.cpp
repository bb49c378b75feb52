// What a request through an exec session's door runs under: the ruleset corvd's record of the
// session's project resolves to, never none; a door without a record, or whose project's required
// ruleset is gone, is refused; other requests are left as they are.
#include "gateway/session_governance.hpp"

#include <gtest/gtest.h>

#include "gateway/context.hpp"
#include "policy/context.hpp"
#include "policy/resolver.hpp"

using namespace corvd;

namespace {

TEST(SessionGovernance, ADoorsRequestsRunUnderTheRulesetOfTheSessionsRecordedProject) {
  gateway::ExecSessionRegistry sessions;
  policy::RulesetResolver resolver;
  resolver.AddBinding("b1", "/work/proj", "strict", false);
  resolver.AddBinding("b2", "/work/gone", "deleted", true);
  resolver.SetClientDefault("claude", "client-default");
  sessions.Register({.ID = "e1", .Profile = "personal", .ProjectRoot = "/work/proj"});
  sessions.Register({.ID = "e2", .Profile = "personal", .ProjectRoot = "/elsewhere"});
  sessions.Register({.ID = "e3", .Profile = "personal", .ProjectRoot = "/work/gone"});
  gateway::SessionGovernance governance(sessions, resolver);
  const auto background = base::Context::Background();

  struct Case {
    std::string door, client, ruleset, refusal;
  };
  const std::vector<Case> cases = {
      {"e1", "claude", "strict", ""},
      {"e2", "claude", "client-default", ""},
      {"", "claude", "", ""},
      {"e9", "claude", "",
       "forbidden: exec session e9 is not registered with the daemon, so its tool calls cannot be governed"},
      {"e3", "", "",
       "corvd: required ruleset not found. The .corvd binding for this project points to a deleted ruleset. Run "
       "`corvd project load` to re-bind."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.door);
    auto governed =
        governance.Govern(c.door.empty() ? background : gateway::WithDoorSession(background, c.door), c.client);
    if (!c.refusal.empty()) {
      ASSERT_FALSE(governed);
      EXPECT_EQ(governed.error().Message(), c.refusal);
      continue;
    }
    ASSERT_TRUE(governed) << governed.error().Message();
    EXPECT_EQ(policy::RulesetIDFromContext(*governed), c.ruleset);
    EXPECT_EQ(gateway::DoorSessionOf(*governed), c.door);
    // A legacy session's calls carry what its stream's request was governed by.
    const auto carried = gateway::CarryCaller(background, *governed);
    EXPECT_EQ(policy::RulesetIDFromContext(carried), c.ruleset);
    EXPECT_EQ(gateway::DoorSessionOf(carried), c.door);
  }
}

}  // namespace
