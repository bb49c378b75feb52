// Token optimizer policies and credential bindings.
#include <gtest/gtest.h>

#include <regex>

#include "db/test_store.hpp"

namespace corvd::db {
namespace {

// Checks how token optimizer policies and credential bindings are listed, written and constrained
// in the database. Each test builds its rows partly through query objects obtained with W and
// partly with raw SQL through Exec, then reads them back through R, Text or Int. Raw SQL supplies
// what the queries do not write, such as the built-in flag or an old timestamp. Two conventions
// run through the results: a list without rows is an unset optional inside a successful result,
// and a missing single row is an error that IsNoRows recognizes.
class PoliciesTest : public corvd::testing::StoreTest {
 protected:
  // Sets just the id and the name, so the remaining fields keep the defaults of the parameter
  // struct; a test then changes the ones it is about.
  TokenOptimizerPolicyParams Policy(const std::string& id, const std::string& name) {
    TokenOptimizerPolicyParams p;
    p.id = id;
    p.name = name;
    return p;
  }
};

TEST_F(PoliciesTest, ListingPutsBuiltInPoliciesFirst) {
  auto none = R<db::TokenOptimizerPolicyQueries>().ListTokenOptimizerPolicies(ctx_);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());  // the migration seeds no policy
  // Raw SQL is needed here because the insert query stores its rows with is_builtin 0.
  Exec("INSERT INTO token_optimizer_policies (id, name, is_builtin) VALUES ('z', 'zeta', 1)");
  ASSERT_TRUE(W<db::TokenOptimizerPolicyQueries>().InsertTokenOptimizerPolicy(ctx_, Policy("b", "beta")));
  ASSERT_TRUE(W<db::TokenOptimizerPolicyQueries>().InsertTokenOptimizerPolicy(ctx_, Policy("a", "alpha")));
  auto list = R<db::TokenOptimizerPolicyQueries>().ListTokenOptimizerPolicies(ctx_);
  ASSERT_TRUE(list && *list);
  std::vector<std::string> names;
  for (auto& p : **list) names.push_back(p.name);
  // By name alone zeta would come last, so its place in front comes from the built-in flag. The
  // custom rows follow by name, although beta was inserted before alpha.
  EXPECT_EQ(names, (std::vector<std::string>{"zeta", "alpha", "beta"}));
}

TEST_F(PoliciesTest, InsertAlwaysCustomWithDefaultsAndTimes) {
  auto p = Policy("custom-1", "mine");
  p.budget_enabled = 1;
  p.budget_tokens = 4000;
  p.toon_enabled = 1;
  auto row = W<db::TokenOptimizerPolicyQueries>().InsertTokenOptimizerPolicy(ctx_, p);
  ASSERT_TRUE(row) << row.error().Message();
  EXPECT_EQ(row->is_builtin, 0);
  EXPECT_EQ(row->budget_tokens, 4000);
  EXPECT_EQ(row->toon_enabled, 1);
  EXPECT_EQ(row->schema_cache_ttl_seconds, 3600);
  EXPECT_EQ(row->created_at, row->updated_at);
  // The pattern wants a T between date and time and a closing Z, so the form SQLite's datetime()
  // gives, with a space and no zone, would fail it.
  EXPECT_TRUE(std::regex_match(row->created_at, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << row->created_at;
  // The id is new and the name is taken, which leaves the name as the sole cause of the refusal.
  auto dup = W<db::TokenOptimizerPolicyQueries>().InsertTokenOptimizerPolicy(ctx_, Policy("custom-2", "mine"));
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().Message(), "UNIQUE constraint failed: token_optimizer_policies.name");
}

TEST_F(PoliciesTest, UpdateLeavesBuiltInPoliciesAlone) {
  Exec(
      "INSERT INTO token_optimizer_policies (id, name, is_builtin, updated_at) VALUES ('z', 'zeta', 1, "
      "'2000-01-01T00:00:00Z')");
  ASSERT_TRUE(W<db::TokenOptimizerPolicyQueries>().InsertTokenOptimizerPolicy(ctx_, Policy("c", "custom")));
  // Moves both rows to a fixed past time. Without this, an update within the same second as the
  // insert could leave a stamp that looks unchanged.
  Exec("UPDATE token_optimizer_policies SET updated_at = '2000-01-01T00:00:00Z'");
  auto p = Policy("z", "renamed");
  p.budget_tokens = 1;
  // The update reports success although the built-in row stays as it was, so a caller cannot tell
  // from the result whether a row changed.
  ASSERT_TRUE(W<db::TokenOptimizerPolicyQueries>().UpdateTokenOptimizerPolicy(ctx_, p));
  // The three columns are joined into one text: zeta, then 8000, the table's default since the raw
  // insert named no budget, then the old stamp. An update that got through would have begun with
  // "renamed1".
  EXPECT_EQ(Text("SELECT name || budget_tokens || updated_at FROM token_optimizer_policies WHERE id='z'"),
            "zeta8000"
            "2000-01-01T00:00:00Z");
  // The same values now go to the custom row, so the different outcome can be put down to the
  // built-in flag.
  p.id = "c";
  ASSERT_TRUE(W<db::TokenOptimizerPolicyQueries>().UpdateTokenOptimizerPolicy(ctx_, p));
  EXPECT_EQ(Text("SELECT name || budget_tokens FROM token_optimizer_policies WHERE id='c'"), "renamed1");
  EXPECT_NE(Text("SELECT updated_at FROM token_optimizer_policies WHERE id='c'"), "2000-01-01T00:00:00Z");
  // Takes the built-in row's name, which shows that names are unique across built-in and custom
  // policies together.
  p.name = "zeta";
  auto clash = W<db::TokenOptimizerPolicyQueries>().UpdateTokenOptimizerPolicy(ctx_, p);
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().Message(), "UNIQUE constraint failed: token_optimizer_policies.name");
  // An id that matches no row is not an error for the update either.
  ASSERT_TRUE(W<db::TokenOptimizerPolicyQueries>().UpdateTokenOptimizerPolicy(ctx_, Policy("missing", "x")));
}

TEST_F(PoliciesTest, PolicyOfARuleset) {
  AddRuleset("r", "work");
  EXPECT_TRUE(IsNoRows(R<db::TokenOptimizerPolicyQueries>().GetTokenOptimizerPolicyForRuleset(ctx_, "r").error()));
  // A ruleset without a policy and a ruleset that does not exist give the same no-rows error, so
  // the query cannot be used to tell them apart.
  EXPECT_TRUE(IsNoRows(R<db::TokenOptimizerPolicyQueries>().GetTokenOptimizerPolicyForRuleset(ctx_, "nope").error()));
  ASSERT_TRUE(W<db::TokenOptimizerPolicyQueries>().InsertTokenOptimizerPolicy(ctx_, Policy("p", "lean")));
  Exec("UPDATE rulesets SET token_optimizer_policy_id = 'p' WHERE id = 'r'");
  auto got = R<db::TokenOptimizerPolicyQueries>().GetTokenOptimizerPolicyForRuleset(ctx_, "r");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->name, "lean");
  // Deleting the policy clears the ruleset's reference.
  Exec("DELETE FROM token_optimizer_policies WHERE id = 'p'");
  EXPECT_EQ(Int("SELECT token_optimizer_policy_id IS NULL FROM rulesets WHERE id = 'r'"), 1);
}

class BindingsTest : public corvd::testing::StoreTest {
 protected:
  // Adds the server and the two rulesets that the bindings refer to. Both references are foreign
  // keys, so an insert naming a parent that is absent would be refused.
  void SetUp() override {
    StoreTest::SetUp();
    AddServer("s", "srv");
    AddRuleset("R", "work");
    AddRuleset("Q", "play");
  }
  // Reduces a list result to its ids in the order received. A failed query and an unset list both
  // give an empty vector; the failed one also marks the test as failed.
  std::vector<std::string> Ids(const base::Result<OptionalList<CredentialBindingRow>>& rows) {
    EXPECT_TRUE(rows);
    std::vector<std::string> ids;
    if (rows && *rows)
      for (auto& r : **rows) ids.push_back(r.id);
    return ids;
  }
};

TEST_F(BindingsTest, ResolutionPutsTheRulesetsOwnBindingFirst) {
  auto q = W<db::CredentialBindingQueries>();
  // An empty ruleset makes the binding apply to every ruleset. It goes in first and its id sorts
  // first, so neither insertion order nor id order could put "own" in front below.
  ASSERT_TRUE(q.InsertCredentialBinding(ctx_, "all", "s", {}, "API_KEY", "$CORVD_SECRET:a"));
  ASSERT_TRUE(q.InsertCredentialBinding(ctx_, "own", "s", NullString::Of("R"), "API_KEY", "$CORVD_SECRET:r"));
  EXPECT_EQ(Ids(R<db::CredentialBindingQueries>().ListBindingsForResolution(ctx_, "s", NullString::Of("R"))),
            (std::vector<std::string>{"own", "all"}));
  // Q has no binding of its own and gets the shared one, without seeing the one that belongs to R.
  EXPECT_EQ(Ids(R<db::CredentialBindingQueries>().ListBindingsForResolution(ctx_, "s", NullString::Of("Q"))),
            (std::vector<std::string>{"all"}));
  EXPECT_EQ(Ids(R<db::CredentialBindingQueries>().ListBindingsForResolution(ctx_, "s", {})),
            (std::vector<std::string>{"all"}));
  EXPECT_FALSE(R<db::CredentialBindingQueries>().ListBindingsForResolution(ctx_, "other", {})->has_value());
}

TEST_F(BindingsTest, OneBindingPerVariableAndRulesetAlsoForEveryRuleset) {
  auto q = W<db::CredentialBindingQueries>();
  ASSERT_TRUE(q.InsertCredentialBinding(ctx_, "1", "s", {}, "API_KEY", "$CORVD_SECRET:a"));
  // SQL unique indexes treat nulls as distinct, so a plain index over the ruleset column would
  // accept this second shared binding. SQLite's message names the index instead of columns, as it
  // does for an index built on an expression.
  auto dup = q.InsertCredentialBinding(ctx_, "2", "s", {}, "API_KEY", "$CORVD_SECRET:b");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().Message(), "UNIQUE constraint failed: index 'idx_cb_server_profile_env'");
  // A ruleset's own binding may stand beside the shared one for the same variable; a second one
  // for that ruleset may not.
  ASSERT_TRUE(q.InsertCredentialBinding(ctx_, "3", "s", NullString::Of("R"), "API_KEY", "$CORVD_SECRET:b"));
  ASSERT_FALSE(q.InsertCredentialBinding(ctx_, "4", "s", NullString::Of("R"), "API_KEY", "$CORVD_SECRET:c"));
  auto fk = q.InsertCredentialBinding(ctx_, "5", "nope", {}, "X", "$CORVD_SECRET:x");
  ASSERT_FALSE(fk);
  EXPECT_EQ(fk.error().Message(), "FOREIGN KEY constraint failed");
  // The server exists and the variable X is unused, so the unknown ruleset is what stops this
  // insert.
  ASSERT_FALSE(q.InsertCredentialBinding(ctx_, "6", "s", NullString::Of("nope"), "X", "$CORVD_SECRET:x"));
}

TEST_F(BindingsTest, ListingCountUpdateDeleteAndCascades) {
  auto bindingQ = W<db::CredentialBindingQueries>();
  auto rulesetQ = W<db::RulesetQueries>();
  auto serverQ = W<db::ServerQueries>();
  ASSERT_TRUE(bindingQ.InsertCredentialBinding(ctx_, "r-b", "s", NullString::Of("R"), "B", "$CORVD_SECRET:1"));
  ASSERT_TRUE(bindingQ.InsertCredentialBinding(ctx_, "all-z", "s", {}, "Z", "$CORVD_SECRET:2"));
  ASSERT_TRUE(bindingQ.InsertCredentialBinding(ctx_, "r-a", "s", NullString::Of("R"), "A", "$CORVD_SECRET:3"));
  ASSERT_TRUE(bindingQ.InsertCredentialBinding(ctx_, "all-y", "s", {}, "Y", "$CORVD_SECRET:4"));
  // Shared bindings come before those of R, and each group runs by variable: Y, Z, then A, B.
  // Sorting by variable alone would have started with r-a.
  EXPECT_EQ(Ids(R<db::CredentialBindingQueries>().ListCredentialBindingsByServer(ctx_, "s")),
            (std::vector<std::string>{"all-y", "all-z", "r-a", "r-b"}));
  EXPECT_EQ(R<db::CredentialBindingQueries>().CountBindingsForServer(ctx_, "s").value(), 4);

  Exec("UPDATE credential_bindings SET updated_at = '2000-01-01 00:00:00'");
  // The new secret reference comes before the id in the argument list; both are strings, so
  // swapping them would still compile.
  ASSERT_TRUE(bindingQ.UpdateCredentialBinding(ctx_, "$CORVD_SECRET:new", "r-a"));
  auto b = R<db::CredentialBindingQueries>().GetCredentialBinding(ctx_, "r-a");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->secret_ref, "$CORVD_SECRET:new");
  EXPECT_EQ(b->ruleset_id, NullString::Of("R"));
  EXPECT_NE(b->updated_at, "2000-01-01 00:00:00");
  EXPECT_TRUE(IsNoRows(R<db::CredentialBindingQueries>().GetCredentialBinding(ctx_, "nope").error()));
  ASSERT_TRUE(bindingQ.UpdateCredentialBinding(ctx_, "$CORVD_SECRET:x", "nope"));

  ASSERT_TRUE(bindingQ.DeleteCredentialBinding(ctx_, "r-b"));
  // With r-b already deleted, r-a is the last binding of R and goes with its ruleset. The shared
  // bindings name no ruleset and stay until their server is deleted.
  ASSERT_TRUE(rulesetQ.DeleteRuleset(ctx_, "R"));
  EXPECT_EQ(Ids(R<db::CredentialBindingQueries>().ListCredentialBindingsByServer(ctx_, "s")),
            (std::vector<std::string>{"all-y", "all-z"}));
  ASSERT_TRUE(serverQ.DeleteServer(ctx_, "s"));
  EXPECT_EQ(R<db::CredentialBindingQueries>().CountBindingsForServer(ctx_, "s").value(), 0);
}

}  // namespace
}  // namespace corvd::db
