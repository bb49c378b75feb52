#include "policy/engine.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "policy/context.hpp"
#include "support/store.hpp"

using namespace corvd;
using policy::PolicyEngine;

namespace {

struct Case {
  const char* name;
  std::function<void(PolicyEngine&)> setup;
  const char* ruleset;
  const char* server;
  const char* tool;
  const char* want;
};

TEST(PolicyEngine, DecisionTable) {
  const Case cases[] = {
      {"unknown server enabled", [](PolicyEngine&) {}, "", "srv", "t", "enabled"},
      {"unknown server under a ruleset enabled", [](PolicyEngine&) {}, "r1", "srv", "t", "enabled"},
      {"no-access disables", [](PolicyEngine& e) { e.SetMode("srv", "no-access"); }, "", "srv", "t", "disabled"},
      {"no-access beats an enabled tool",
       [](PolicyEngine& e) {
         e.SetMode("srv", "no-access");
         e.SetToolOverride("", "srv", "t", "enabled");
       },
       "", "srv", "t", "disabled"},
      {"read-only acts as full-access", [](PolicyEngine& e) { e.SetMode("srv", "read-only"); }, "", "srv", "t",
       "enabled"},
      {"read-write acts as full-access", [](PolicyEngine& e) { e.SetMode("srv", "read-write"); }, "", "srv", "t",
       "enabled"},
      {"exact tool beats whole server",
       [](PolicyEngine& e) {
         e.SetToolOverride("r1", "srv", "", "disabled");
         e.SetToolOverride("r1", "srv", "t", "approval");
       },
       "r1", "srv", "t", "approval"},
      {"whole server applies to other tools",
       [](PolicyEngine& e) {
         e.SetToolOverride("r1", "srv", "", "disabled");
         e.SetToolOverride("r1", "srv", "t", "approval");
       },
       "r1", "srv", "other", "disabled"},
      {"tool modes of another ruleset do not apply",
       [](PolicyEngine& e) { e.SetToolOverride("r2", "srv", "t", "disabled"); }, "r1", "srv", "t", "enabled"},
      {"empty ruleset reads the modes stored without one",
       [](PolicyEngine& e) { e.SetToolOverride("", "srv", "t", "approval"); }, "", "srv", "t", "approval"},
  };
  for (const auto& c : cases) {
    PolicyEngine e;
    c.setup(e);
    EXPECT_EQ(e.GetToolMode(c.ruleset, c.server, c.tool), c.want) << c.name;
  }
}

TEST(PolicyEngine, SafeOverrideTurnsEverythingIntoApproval) {
  PolicyEngine e;
  e.SetMode("locked", "no-access");
  e.SetToolOverride("r1", "srv", "t", "disabled");
  e.SetOverride(policy::kOverrideSafe);
  EXPECT_EQ(e.GetToolMode("r1", "srv", "t"), "approval");
  EXPECT_EQ(e.GetToolMode("r1", "locked", "x"), "approval");
  EXPECT_EQ(e.GetToolMode("", "unknown", "x"), "approval");
  EXPECT_EQ(policy::OverrideName(e.Override()), "safe");
}

TEST(PolicyEngine, LockdownDisablesEverything) {
  PolicyEngine e;
  e.SetToolOverride("r1", "srv", "t", "enabled");
  e.SetOverride(policy::kOverrideLockdown);
  EXPECT_EQ(e.GetToolMode("r1", "srv", "t"), "disabled");
  EXPECT_EQ(e.GetToolMode("", "any", "tool"), "disabled");
  EXPECT_EQ(policy::OverrideName(e.Override()), "lockdown");
  e.SetOverride(policy::kOverrideNone);
  EXPECT_EQ(e.GetToolMode("r1", "srv", "t"), "enabled");
  // Values other than 1 and 2 act as none.
  e.SetOverride(7);
  EXPECT_EQ(e.GetToolMode("r1", "srv", "t"), "enabled");
  EXPECT_EQ(policy::OverrideName(7), "none");
}

TEST(PolicyEngine, ClearAndDeleteToolModes) {
  PolicyEngine e;
  e.SetToolOverride("r1", "srv", "", "approval");
  e.SetToolOverride("r1", "srv", "t", "disabled");
  e.ClearPerToolOverrides("r1", "srv");
  EXPECT_EQ(e.GetToolMode("r1", "srv", "t"), "approval");  // the whole-server entry stays

  e.SetToolOverride("r1", "srv", "t", "disabled");
  e.DeleteToolOverride("r1", "srv", "t");
  EXPECT_EQ(e.GetToolMode("r1", "srv", "t"), "approval");

  e.DeleteServerOverrides("r1", "srv");
  EXPECT_EQ(e.GetToolMode("r1", "srv", "t"), "enabled");

  e.SetToolOverride("r1", "a", "t", "disabled");
  e.SetToolOverride("r1", "b", "t", "disabled");
  e.DeleteRulesetOverrides("r1");
  EXPECT_EQ(e.GetToolMode("r1", "a", "t"), "enabled");
  EXPECT_EQ(e.GetToolMode("r1", "b", "t"), "enabled");

  // Removing what is not there changes nothing.
  e.ClearPerToolOverrides("nope", "nope");
  e.DeleteToolOverride("nope", "nope", "nope");
  e.DeleteServerOverrides("nope", "nope");
  e.DeleteRulesetOverrides("nope");
}

TEST(PolicyEngine, RulesetIDFromContext) {
  auto bg = base::Context::Background();
  EXPECT_EQ(policy::RulesetIDFromContext(bg), "");
  EXPECT_EQ(policy::RulesetIDFromContext(policy::WithRulesetID(bg, "r-1")), "r-1");
  // A value of another type under the key reads as no ruleset.
  auto wrong = bg.WithValue(&policy::kRulesetIDKey, 42);
  EXPECT_EQ(policy::RulesetIDFromContext(wrong), "");
}

class PolicyLoadTest : public corvd::testing::StoreTest {};

TEST_F(PolicyLoadTest, LoadsAndReloadsFromTheStore) {
  AddServer("s1", "one");
  AddServer("s2", "two");
  AddRuleset("r1", "team");
  ASSERT_TRUE(W<db::ServerQueries>().UpdateAccessMode(ctx_, "no-access", "s1"));
  ASSERT_TRUE(W<db::RulesetQueries>().UpsertRulesetServerMode(ctx_, "m1", "r1", "s1", "full-access"));
  ASSERT_TRUE(W<db::RulesetQueries>().UpsertToolOverride(ctx_, "o1", "r1", "s2", "", "approval"));
  ASSERT_TRUE(W<db::RulesetQueries>().UpsertToolOverride(ctx_, "o2", "r1", "s2", "write", "disabled"));

  PolicyEngine e;
  ASSERT_TRUE(e.LoadFromDB(ctx_, db_->Read()));
  ASSERT_TRUE(e.LoadRulesetsFromDB(ctx_, db_->Read()));
  ASSERT_TRUE(e.LoadToolOverridesFromDB(ctx_, db_->Read()));

  EXPECT_EQ(e.GetToolMode("", "s1", "t"), "disabled");        // own mode no-access
  EXPECT_EQ(e.GetToolMode("r1", "s1", "t"), "enabled");       // the ruleset's full-access replaces it
  EXPECT_EQ(e.GetToolMode("r1", "s2", "write"), "disabled");  // exact tool
  EXPECT_EQ(e.GetToolMode("r1", "s2", "read"), "approval");   // whole server
  // The seed disables the control-plane tools in the default ruleset.
  EXPECT_EQ(e.GetToolMode("00000000-0000-0000-0000-000000000000", "corvendal", "add_server"), "disabled");

  // Added and deleted tool modes are picked up by a reload of the tool modes.
  ASSERT_TRUE(W<db::RulesetQueries>().DeleteToolOverride(ctx_, "r1", "s2", "write"));
  ASSERT_TRUE(W<db::RulesetQueries>().UpsertToolOverride(ctx_, "o3", "r1", "s2", "read", "enabled"));
  ASSERT_TRUE(e.LoadToolOverridesFromDB(ctx_, db_->Read()));
  EXPECT_EQ(e.GetToolMode("r1", "s2", "write"), "approval");
  EXPECT_EQ(e.GetToolMode("r1", "s2", "read"), "enabled");

  // Reloading access modes merges: a server deleted from the store keeps its entry.
  ASSERT_TRUE(W<db::ServerQueries>().DeleteServer(ctx_, "s1"));
  AddServer("s3", "three");
  ASSERT_TRUE(W<db::ServerQueries>().UpdateAccessMode(ctx_, "no-access", "s3"));
  ASSERT_TRUE(e.LoadFromDB(ctx_, db_->Read()));
  EXPECT_EQ(e.GetToolMode("", "s1", "t"), "disabled");
  EXPECT_EQ(e.GetToolMode("", "s3", "t"), "disabled");
}

TEST_F(PolicyLoadTest, FailedLoadsLeaveTheEngineUnchangedAndNameTheirStep) {
  PolicyEngine e;
  e.SetToolOverride("r", "s", "t", "disabled");
  Exec("DROP TABLE ruleset_tool_overrides");
  auto st = e.LoadToolOverridesFromDB(ctx_, db_->Read());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("policy: load tool overrides: ")) << st.error().Message();
  EXPECT_EQ(e.GetToolMode("r", "s", "t"), "disabled");
  Exec("DROP TABLE ruleset_server_modes");
  auto st2 = e.LoadRulesetsFromDB(ctx_, db_->Read());
  ASSERT_FALSE(st2);
  EXPECT_TRUE(st2.error().Message().starts_with("policy: load profile server modes: ")) << st2.error().Message();
}

}  // namespace

TEST(PolicyEngine, RulesetAccessModesComeAndGo) {
  PolicyEngine e;
  e.SetMode("srv", "no-access");
  EXPECT_EQ(e.GetToolMode("r1", "srv", "t"), "disabled");
  // The ruleset's own mode goes first, looser or not; dropping it lets the server's decide.
  e.SetRulesetMode("r1", "srv", "read-only");
  EXPECT_EQ(e.GetToolMode("r1", "srv", "t"), "enabled");
  EXPECT_EQ(e.GetToolMode("r2", "srv", "t"), "disabled");
  e.DeleteRulesetMode("r1", "srv");
  EXPECT_EQ(e.GetToolMode("r1", "srv", "t"), "disabled");
  e.SetMode("srv", "full-access");
  e.SetRulesetMode("r1", "srv", "no-access");
  e.SetRulesetMode("r1", "srv", "no-access");
  EXPECT_EQ(e.GetToolMode("r1", "srv", "t"), "disabled");
  e.DeleteRulesetMode("r1", "other");
  e.DeleteRulesetMode("nope", "srv");
  EXPECT_EQ(e.GetToolMode("r1", "srv", "t"), "disabled");
}
