// The review's hold on a tool mode: what a quarantine or a denial writes, and what an approval
// gives back, next to the modes a user set.
#include <gtest/gtest.h>

#include "db/queries_integrity_review.hpp"
#include "db/queries_rulesets.hpp"
#include "db/test_store.hpp"

namespace corvd::db {
namespace {

// Runs short scripts of user modes, holds and approvals against one tool and compares the row they
// leave in ruleset_tool_overrides. The fixture adds server 's'; its helpers write through the
// query classes, and State folds the row into one string. A table of cases drives the single test,
// which clears the server's rows before each script because all cases share one store. The state
// is taken twice: after the latest hold, and at the end.
constexpr std::string_view kRuleset = "00000000-0000-0000-0000-000000000000";

class ReviewHoldTest : public corvd::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    Exec("INSERT INTO servers (id, name, client, config_path, transport) VALUES ('s', 's', 'c', '', 'stdio')");
  }
  // An empty tool name stores the mode for the whole server, which is how the "server:" steps
  // reach this helper.
  void UserMode(std::string_view tool, std::string_view mode) {
    ASSERT_TRUE(W<RulesetQueries>().UpsertToolOverride(ctx_, "u-" + std::string(tool), kRuleset, "s", tool, mode));
  }
  void Hold(std::string_view tool) {
    ASSERT_TRUE(
        W<IntegrityReviewQueries>().HoldToolForReview(ctx_, "h-" + std::string(tool), kRuleset, "s", tool, "disabled"));
  }
  // Unlike the other helpers, this calls a free function on the write handle.
  void Approve(std::string_view tool) {
    ASSERT_TRUE(ReleaseReviewHold(ctx_, db_->Write(), "a-" + std::string(tool), kRuleset, "s", tool));
  }
  // "mode/hold/prior", or "none" without a row.
  std::string State(std::string_view tool) {
    if (Int("SELECT COUNT(*) FROM ruleset_tool_overrides WHERE ruleset_id = ? AND server_id = 's' AND tool_name = ?",
            kRuleset, tool) == 0)
      return "none";
    // COALESCE is needed because joining a NULL prior_mode with || would turn the whole text NULL.
    return Text(
        "SELECT mode || '/' || review_hold || '/' || COALESCE(prior_mode, '-') FROM ruleset_tool_overrides "
        "WHERE ruleset_id = ? AND server_id = 's' AND tool_name = ?",
        kRuleset, tool);
  }
};

TEST_F(ReviewHoldTest, AnApprovalLiftsExactlyTheReviewsHold) {
  struct Case {
    std::string name;
    std::vector<std::string> steps;  // "user:<mode>", "server:<mode>", "hold", "approve"
    std::string afterHold;           // the state after the last hold ("" when none)
    std::string want;                // the tool's state at the end
  };
  // Without any earlier row an approval leaves "enabled/0/-", but with a whole-server row it
  // leaves no tool row, so the server's mode applies again.
  const Case cases[] = {
      {"nothing before", {"hold", "approve"}, "disabled/1/-", "enabled/0/-"},
      {"the user's approval before", {"user:approval", "hold", "approve"}, "disabled/1/approval", "approval/0/-"},
      {"two holds keep the first prior",
       {"user:approval", "hold", "hold", "approve"},
       "disabled/1/approval",
       "approval/0/-"},
      {"the user's own disabled stays", {"user:disabled", "approve"}, "", "disabled/0/-"},
      {"a user's mode over a hold is the user's", {"hold", "user:disabled", "approve"}, "disabled/1/-", "disabled/0/-"},
      {"no mode at all is enabled", {"approve"}, "", "enabled/0/-"},
      {"a whole-server mode decides once the hold goes",
       {"server:disabled", "hold", "approve"},
       "disabled/1/-",
       "none"},
      {"a second approval changes nothing",
       {"user:approval", "hold", "approve", "approve"},
       "disabled/1/approval",
       "approval/0/-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Exec("DELETE FROM ruleset_tool_overrides WHERE server_id = 's'");
    std::string afterHold;
    for (const auto& step : c.steps) {
      if (step.starts_with("user:")) UserMode("t", step.substr(5));
      if (step.starts_with("server:")) UserMode("", step.substr(7));
      // A repeated hold overwrites afterHold, so the two-hold case proves the prior mode is still
      // "approval" and not the first hold's "disabled".
      if (step == "hold") {
        Hold("t");
        afterHold = State("t");
      }
      if (step == "approve") Approve("t");
    }
    EXPECT_EQ(afterHold, c.afterHold);
    EXPECT_EQ(State("t"), c.want);
  }
}

}  // namespace
}  // namespace corvd::db
