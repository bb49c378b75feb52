// The native tools' filters as a part of their own: the open exec sessions they load when
// built, and the mode check's use of the approval desk.
#include "gateway/native_filters.hpp"

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "intercept/engine.hpp"
#include "policy/engine.hpp"
#include "support/road_fakes.hpp"
#include "support/store.hpp"

using namespace corvd;

namespace {

// The policy engine is a fixture member so that it outlives the filters that each test builds on
// it.
class NativeFiltersTest : public corvd::testing::StoreTest {
 protected:
  policy::PolicyEngine policy_;
};

TEST_F(NativeFiltersTest, OpenExecSessionsAreLoadedWhenBuilt) {
  // One row for each case: e1 is open with a readable time, e2 is open with an unreadable time and
  // no ruleset, and e3 has ended and must not be loaded.
  Exec(
      "INSERT INTO exec_sessions (id, profile, project_root, ruleset_id, registered_at, ended_at) VALUES "
      "('e1', 'strict', '/p', 'rs', '2025-01-02T03:04:05.500Z', NULL), "
      "('e2', 'open', '/q', NULL, 'not a time', NULL), "
      "('e3', 'gone', '/r', NULL, '2025-01-01T00:00:00Z', '2025-01-01T01:00:00Z')");
  std::vector<std::string> records;
  // Set before the filters are built, because the constructor does the loading and logs it. Only
  // JSON records are kept. The sink is cleared right afterwards, as it refers to a local vector.
  base::log::SetSink([&](const std::string& r) {
    if (r.starts_with("{")) records.push_back(r);
  });
  corvd::testing::FakeDesk desk;
  gateway::ExecSessionRegistry sessions;
  gateway::NativeFilters g(policy_, desk, sessions, nullptr, nullptr, *db_, db_->Write(), ctx_);
  base::log::SetSink(nullptr);

  auto e1 = sessions.Get("e1");
  ASSERT_TRUE(e1);
  // The time is written without trailing zeros in its fraction: ".500Z" comes back as ".5Z".
  EXPECT_EQ(
      base::json::Marshal(gateway::ExecSessionJSON(*e1)),
      R"({"id":"e1","profile":"strict","project_root":"/p","ruleset_id":"rs","registered_at":"2025-01-02T03:04:05.5Z"})");
  auto e2 = sessions.Get("e2");
  ASSERT_TRUE(e2);
  // An unreadable time does not drop the session; it becomes the zero time, year 1. A NULL ruleset
  // is left out of the JSON.
  EXPECT_EQ(base::json::Marshal(gateway::ExecSessionJSON(*e2)),
            R"({"id":"e2","profile":"open","project_root":"/q","registered_at":"0001-01-01T00:00:00Z"})");
  EXPECT_FALSE(sessions.Get("e3"));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_NE(records[0].find(R"("level":"INFO","msg":"exec sessions: reloaded open sessions from DB","count":2)"),
            std::string::npos)
      << records[0];

  // The same id registered again replaces the record; Range visits every record.
  sessions.Register({.ID = "e1", .Profile = "later"});
  EXPECT_EQ(sessions.Get("e1")->Profile, "later");
  int n = 0;
  // Returning true continues the walk. The bound of 100 ends a walk that would not stop, and e1
  // and e2 give 2.
  sessions.Range([&](const std::string&, const gateway::ExecSessionRecord&) { return ++n < 100; });
  EXPECT_EQ(n, 2);
  sessions.Deregister("e1");
  EXPECT_FALSE(sessions.Get("e1"));
}

// The override exists under "team", while the call itself names "corvd-personal". The session
// exec1 is registered with "team", and that is the ruleset the held call must carry.
TEST_F(NativeFiltersTest, AnApprovalModeToolIsHeldAtTheDeskUnderTheSessionsRuleset) {
  intercept::InterceptionEngine engine(&db_->Write(), std::chrono::seconds(10));
  corvd::testing::FakeDesk desk;
  // The answer the fake desk gives at once, so the check returns without anyone deciding.
  desk.decision = {"approve", "ui_modal"};
  gateway::ExecSessionRegistry sessions;
  gateway::NativeFilters filters(policy_, desk, sessions, engine, nullptr, *db_, db_->Write(), ctx_);
  policy_.SetToolOverride("team", "corvd-tools", "Write", "approval");
  sessions.Register({.ID = "exec1", .RulesetID = "team"});

  auto r = filters.ToolsGovernanceCheck(ctx_, {"Write", R"({"path":"/x"})", "corvd-personal", "exec1"});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->mode, "approval");
  EXPECT_EQ(r->decision, "approve");
  EXPECT_EQ(r->approval_method, "ui_modal");
  ASSERT_EQ(desk.held.size(), 1u);
  EXPECT_EQ(desk.held[0].serverId, "corvd-tools");
  EXPECT_EQ(desk.held[0].toolName, "Write");
  EXPECT_EQ(desk.held[0].arguments, R"({"path":"/x"})");
  EXPECT_EQ(desk.held[0].rulesetId, "team");
  EXPECT_EQ(desk.held[0].eventType, "outbound_call");
  EXPECT_EQ(desk.desktop, std::vector<bool>{true});

  // Without an interception engine nobody could decide: refused without asking the desk.
  gateway::NativeFilters bare(policy_, desk, sessions, nullptr, nullptr, nullptr, nullptr, ctx_);
  // Sets approval mode for the next call, which names neither a ruleset nor a session.
  policy_.SetToolOverride("corvd-personal", "corvd-tools", "Write", "approval");
  auto denied = bare.ToolsGovernanceCheck(ctx_, {"Write", "{}", "", ""});
  // A refusal is a successful result whose decision is "deny", not an error.
  ASSERT_TRUE(denied);
  EXPECT_EQ(denied->decision, "deny");
  // Still the one call from the first half, so the desk was not asked again.
  EXPECT_EQ(desk.held.size(), 1u);
}

}  // namespace
